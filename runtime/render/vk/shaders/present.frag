#version 450
// Samples the picture; a shrunk picture averages up to 4 x 4 texels per pixel.
layout(push_constant) uniform Push {
  vec2 scale;
  vec2 offset;
  vec2 texel;
  vec2 taps;
  vec2 mode;
} push;

layout(set = 0, binding = 0) uniform sampler2D image;

layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 colour;

void main() {
  if (v_uv.x < 0.0 || v_uv.x > 1.0 || v_uv.y < 0.0 || v_uv.y > 1.0) discard;
  ivec2 n = ivec2(clamp(ceil(push.taps - 0.05), vec2(1.0), vec2(4.0)));
  // A non-whole enlargement puts some pixel centres exactly on an edge between
  // texels (every third row at 1.5x), and the interpolated coordinate then falls
  // a hair to either side depending on where in the target the pixel lies, so one
  // row of the picture showed half its width one row higher. A 1/256-texel nudge
  // settles every such edge on the texel exact arithmetic picks.
  vec2 uv = v_uv + push.texel * (1.0 / 256.0);
  vec4 t;
  if (n == ivec2(1, 1)) {
    t = texture(image, uv);
  } else {
    vec2 first = uv - vec2(n - 1) * 0.5 * push.texel;
    vec4 sum = vec4(0.0);
    for (int y = 0; y < n.y; ++y) {
      for (int x = 0; x < n.x; ++x) {
        sum += texture(image, first + vec2(x, y) * push.texel);
      }
    }
    t = sum / float(n.x * n.y);
  }
  colour = push.mode.x > 0.5 ? t : vec4(t.rgb, 1.0);
}
