#version 450
// One triangle over the picture's rectangle, scaled and offset into the target.
layout(push_constant) uniform Push {
  vec2 scale;
  vec2 offset;
  vec2 texel;
  vec2 taps;
  vec2 mode;
} push;

layout(location = 0) out vec2 v_uv;

void main() {
  v_uv = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
  gl_Position = vec4((v_uv * 2.0 - 1.0) * push.scale + push.offset, 0.0, 1.0);
}
