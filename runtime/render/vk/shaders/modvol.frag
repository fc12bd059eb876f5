#version 450
// Volume faces write only stencil, tested against the scene's depth (the same
// mapping as the polygons); the shading pass blends black at `alpha`, which
// leaves covered pixels at colour x shadow scale.

layout(push_constant) uniform Push {
  vec2 scale;
  vec2 offset;
  int mode;
  float alpha;
} push;

layout(location = 0) in float v_inv_w;
layout(location = 0) out vec4 o_colour;

float depth_of(float inv_w) {
  float d = log2(1.0 + max(100000.0 * inv_w, -0.999999)) / 34.0;
  if (!(d >= 0.0)) d = 0.0;
  return min(d, 1.0);
}

void main() {
  o_colour = vec4(0.0, 0.0, 0.0, push.alpha);
  gl_FragDepth = depth_of(v_inv_w);
}
