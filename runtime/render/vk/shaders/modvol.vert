#version 450
// A modifier-volume face (or the full-target rectangle of the shading pass).

layout(push_constant) uniform Push {
  vec2 scale;
  vec2 offset;
  int mode;
  float alpha;
} push;

layout(location = 0) in vec3 in_pos;  // x, y, z (z = 1/w)
layout(location = 0) out float v_inv_w;

void main() {
  v_inv_w = in_pos.z;
  gl_Position = vec4(in_pos.xy * push.scale + push.offset, 0.0, 1.0);
}
