#version 450
// Places a polygon vertex on the target. Colours and texture coordinates leave
// multiplied by 1/w; every position has w = 1, so they interpolate linearly in
// screen space and the fragment shader divides by the interpolated 1/w itself.

layout(push_constant) uniform Push {
  vec2 scale;
  vec2 offset;
  int mode;
  float alpha_ref;
  vec4 fog_vert;
  vec4 fog_ram;
  vec4 clip;
} push;

layout(location = 0) in vec3 in_pos;     // x, y, z (z = 1/w)
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec4 in_base;
layout(location = 3) in vec4 in_offset;
layout(location = 4) in float in_fog;    // fog-table value

layout(location = 0) out vec4 v_base;
layout(location = 1) out vec4 v_offset;
layout(location = 2) out vec3 v_uv;      // (u / w, v / w, 1 / w)
layout(location = 3) out float v_fog;

// The same mapping as the fragment shader's (see geometry.frag).
float depth_of(float inv_w) {
  float d = log2(1.0 + max(100000.0 * inv_w, -0.999999)) / 34.0;
  if (!(d >= 0.0)) d = 0.0;
  return min(d, 1.0);
}

void main() {
  float inv_w = in_pos.z;
  v_base = in_base * inv_w;
  v_offset = in_offset * inv_w;
  v_uv = vec3(in_uv * inv_w, inv_w);
  v_fog = in_fog;
  gl_Position = vec4(in_pos.xy * push.scale + push.offset, depth_of(in_pos.z), 1.0);
}
