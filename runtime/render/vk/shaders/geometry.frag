#version 450
// A polygon's colour: base colour, texture (one of four shading instructions,
// or bump mapping), offset colour and fog as the mode word says; then the
// punch-through alpha test, the outside tile clip and a depth from 1/w.
// Built a second time with VERTEX_DEPTH for polygons whose vertices share one 1/w:
// their depth is the same at every fragment and comes from the vertex shader, so the
// depth test can run before the fragment is shaded.
//
// mode bits: 0-1 shading instruction, 2 textured, 3 ignore texture alpha,
// 4 offset colour, 5 alpha test, 6 use alpha, 7-8 fog control,
// 9 kill inside `clip`, 10 bump map.

layout(push_constant) uniform Push {
  vec2 scale;
  vec2 offset;
  int mode;
  float alpha_ref;
  vec4 fog_vert;
  vec4 fog_ram;
  vec4 clip;
} push;

layout(set = 0, binding = 0) uniform sampler2D tex;

// A pipeline made for one mode word sets it here, and the branches it does not
// take fold away; -1 reads the mode word from the push block.
layout(constant_id = 0) const int kMode = -1;

layout(location = 0) in vec4 v_base;
layout(location = 1) in vec4 v_offset;
layout(location = 2) in vec3 v_uv;
layout(location = 3) in float v_fog;

layout(location = 0) out vec4 o_colour;

// log2(1 + 100000 / w) / 34, increasing in 1/w: nearer is larger. Kept in
// 0..1 (a NaN gives 0) so that no value is left to the device.
float depth_of(float inv_w) {
  float d = log2(1.0 + max(100000.0 * inv_w, -0.999999)) / 34.0;
  if (!(d >= 0.0)) d = 0.0;
  return min(d, 1.0);
}

void main() {
  int mode = kMode >= 0 ? kMode : push.mode;
  float inv_w = v_uv.z;
  // Sampled ahead of any discard so that the implicit level of detail sees
  // every fragment of the quad.
  vec4 texel = vec4(0.0);
  if ((mode & 4) != 0) texel = texture(tex, v_uv.xy / inv_w);

  if ((mode & 512) != 0 && gl_FragCoord.x >= push.clip.x && gl_FragCoord.x < push.clip.z &&
      gl_FragCoord.y >= push.clip.y && gl_FragCoord.y < push.clip.w) {
    discard;
  }

  vec4 base = v_base / inv_w;
  vec4 offset_colour = v_offset / inv_w;
  if ((mode & 64) == 0) base.a = 1.0;
  vec4 colour = base;

  int fog = (mode >> 7) & 3;
  if (fog == 3) colour = vec4(push.fog_ram.rgb, v_fog);

  if ((mode & 4) != 0) {
    if ((mode & 8) != 0) texel.a = 1.0;
    if ((mode & 1024) != 0) {
      float s_byte = texel.a * 15.0 * 16.0 + texel.r * 15.0;
      float r_byte = texel.g * 15.0 * 16.0 + texel.b * 15.0;
      float s = 1.5707964 * s_byte / 255.0;
      float r = 6.2831855 * r_byte / 255.0;
      texel.a = clamp(offset_colour.a + offset_colour.r * sin(s) +
                          offset_colour.g * cos(s) * cos(r - 6.2831855 * offset_colour.b),
                      0.0, 1.0);
      texel.rgb = vec3(1.0);
    }
    int instruction = mode & 3;
    if (instruction == 0) {
      colour = texel;
    } else if (instruction == 1) {
      colour = vec4(texel.rgb * base.rgb, texel.a);
    } else if (instruction == 2) {
      colour = vec4(mix(base.rgb, texel.rgb, texel.a), base.a);
    } else {
      colour = vec4(texel.rgb * base.rgb, texel.a * base.a);
    }
  }

  if ((mode & 16) != 0 && (mode & 1024) == 0) colour.rgb += offset_colour.rgb;

  if (fog == 0) {
    colour.rgb = mix(colour.rgb, push.fog_ram.rgb, clamp(v_fog, 0.0, 1.0));
  } else if (fog == 1 && (mode & 16) != 0) {
    colour.rgb = mix(colour.rgb, push.fog_vert.rgb, clamp(offset_colour.a, 0.0, 1.0));
  }

  if ((mode & 32) != 0) {
    float a = floor(colour.a * 255.0 + 0.5) / 255.0;
    if (a < push.alpha_ref) discard;
    colour.a = 1.0;
  }

  o_colour = clamp(colour, 0.0, 1.0);
#ifndef VERTEX_DEPTH
  gl_FragDepth = depth_of(inv_w);
#endif
}
