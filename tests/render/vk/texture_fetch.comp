#version 450
// Reads one mipmap level of a texture of the texture cache, texel by texel, into a
// buffer of RGBA8 words (red in the low byte).
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform sampler2D tex;
layout(set = 1, binding = 0) buffer Out { uint texels[]; };
layout(push_constant) uniform Params { int level; int width; int height; } p;
void main() {
  ivec2 c = ivec2(gl_GlobalInvocationID.xy);
  if (c.x >= p.width || c.y >= p.height) return;
  texels[c.y * p.width + c.x] = packUnorm4x8(texelFetch(tex, c, p.level));
}
