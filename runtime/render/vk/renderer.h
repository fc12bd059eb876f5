// The Vulkan renderer: turns one Frame into commands inside the render pass of an
// offscreen target. One graphics pipeline per distinct PipelineKey, made on first use
// and kept (optionally created ahead from the pipeline-cache file); textured polygons
// resolved through the texture cache before the render pass; the frame's vertices and
// triangle indices in one of four rotating pairs of host buffers; opaque, punch-through,
// modifier volumes, then the translucent list sorted back to front, polygons of equal
// state sharing indexed draws where no pixel can tell. Game thread only.
#pragma once

#include "runtime/render/vk/context.h"
#include "runtime/render/vk/resources.h"
#include "runtime/render/display_list.h"
#include "runtime/render/fog.h"
#include "runtime/render/texture.h"
#include "runtime/render/vk/texture_cache.h"

#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velt::render::vk {

class Offscreen;

// What the live window computes per render: the guest area mapped onto the whole
// target, the punch-through reference, the modifier-volume intensity, whether
// translucent polygons sort themselves, and the fog registers.
struct FrameGeometry {
  float x = 0;
  float y = 0;
  float width = 640;
  float height = 480;
  float alpha_ref = 0;
  float shadow_scale = 0;
  bool translucent_autosort = false;
  FogSettings fog{};
};

// The vertex of the polygon pipelines: one per Frame vertex, in the same order.
struct GeometryVertex {
  float x, y, z;       // z is 1/w
  float u, v;
  float base[4];       // R, G, B, A in 0..1
  float offset[4];
  float fog;           // fog-table value, 0 when the frame needs none
};
static_assert(sizeof(GeometryVertex) == 56);

// The push constants of every pipeline (the modifier-volume shaders read the first
// four members, with `alpha_ref` as their alpha).
struct PushBlock {
  float scale[2];
  float offset[2];
  int32_t mode;
  float alpha_ref;
  float pad[2];
  float fog_vert[4];
  float fog_ram[4];
  float clip[4];
};
static_assert(sizeof(PushBlock) == 80);

// Bits of the mode word the fragment shader reads.
namespace mode_bits {
inline constexpr int32_t kTextured = 1 << 2;
inline constexpr int32_t kIgnoreTexAlpha = 1 << 3;
inline constexpr int32_t kOffset = 1 << 4;
inline constexpr int32_t kAlphaTest = 1 << 5;
inline constexpr int32_t kUseAlpha = 1 << 6;
inline constexpr int32_t kFogShift = 7;
inline constexpr int32_t kKillInside = 1 << 9;
inline constexpr int32_t kBump = 1 << 10;
}  // namespace mode_bits

class Renderer {
 public:
  // Fourteen bits: depth compare (0-2), depth write (3), cull (4-5), source blend
  // (6-8), destination blend (9-11), blending (12), receives modifier volumes (13).
  // The value is the key's identity, its hash and its form in the cache file.
  struct PipelineKey {
    uint16_t value = 0;

    static PipelineKey make(uint32_t depth_compare, bool depth_write, uint32_t cull,
                            uint32_t src_blend, uint32_t dst_blend, bool blend, bool modvol);
    static PipelineKey from_word(uint32_t word) { return {static_cast<uint16_t>(word & 0x3FFF)}; }
    uint32_t depth_compare() const { return value & 7; }
    bool depth_write() const { return (value >> 3) & 1; }
    uint32_t cull() const { return (value >> 4) & 3; }
    uint32_t src_blend() const { return (value >> 6) & 7; }
    uint32_t dst_blend() const { return (value >> 9) & 7; }
    bool blend() const { return (value >> 12) & 1; }
    bool modvol() const { return (value >> 13) & 1; }
    bool operator==(const PipelineKey&) const = default;
  };
  struct KeyHash {
    size_t operator()(const PipelineKey& k) const { return k.value; }
  };

  // Kinds of modifier-volume pipeline.
  enum class ModVol : uint32_t { Toggle = 0, Mark = 1, Include = 2, Exclude = 3, Shade = 4 };

  Renderer() = default;
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  bool create(Context& context, VkRenderPass render_pass);
  void set_memory(const uint8_t* vram, uint64_t size, const uint32_t* palette,
                  PaletteFormat format);
  void use_pipeline_cache(const std::string& path);
  void save_pipeline_cache();
  // Outside any render pass, before `draw`: texture uploads. `target` is the offscreen
  // target about to record; every other target's submission but the latest is waited
  // for first, so at most two frames are ever in flight through this renderer.
  void prepare(VkCommandBuffer cmd, const Frame& frame, Offscreen* target = nullptr);
  // Inside the render pass of a target of `extent`, viewport and full scissor set.
  void draw(VkCommandBuffer cmd, const Frame& frame, const FrameGeometry& geometry,
            VkExtent2D extent);
  VkPipeline pipeline_for(const PipelineKey& key);
  VkPipeline modvol_pipeline(ModVol kind, uint32_t cull);
  void draw_modifier_volumes(VkCommandBuffer cmd, const Frame& frame,
                             const FrameGeometry& geometry, VkBuffer polygon_vertices);
  void destroy();

  // An offscreen target tells the renderer of its submissions and of its end.
  void submitted(Offscreen* target);
  void forget(Offscreen* target);

  // A CPU device runs every branch of the fragment shader for every fragment: there
  // polygons draw through a pipeline made for their mode word (kept beside the key's
  // own pipeline, which stays the fallback), and a polygon of one 1/w at all its
  // vertices takes its depth from the vertex shader, so that hidden fragments are not
  // shaded. Set by `create` from the device type.
  bool specialize_modes = false;
  // Polygons of equal state share draws (false: one draw per polygon, as a reference).
  bool merge_draws = true;
  uint32_t draw_calls = 0;  // polygon draws recorded by the last `draw`
  uint32_t pipeline_count = 0;  // geometry pipelines created so far (one per key)
  uint32_t prepared = 0;        // created ahead from the cache file

  Context* context = nullptr;
  VkRenderPass render_pass = VK_NULL_HANDLE;
  VkShaderModule geometry_vert = VK_NULL_HANDLE;
  VkShaderModule geometry_frag = VK_NULL_HANDLE;
  VkShaderModule geometry_flat_frag = VK_NULL_HANDLE;  // per-mode pipelines of flat polygons
  VkShaderModule modvol_vert = VK_NULL_HANDLE;
  VkShaderModule modvol_frag = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  bool modvols_supported = false;
  std::unordered_map<PipelineKey, VkPipeline, KeyHash> pipelines;
  std::unordered_map<uint32_t, VkPipeline> modvol_pipelines;  // (kind << 2) | cull
  VkPipelineCache pipeline_cache = VK_NULL_HANDLE;
  std::string cache_path;
  TextureCache texture_cache;
  std::unordered_map<uint64_t, VkDescriptorSet> frame_textures;
  VkDescriptorSet fallback_set = VK_NULL_HANDLE;
  HostBuffer vertex_buffers[4];
  HostBuffer index_buffers[4];  // each beside the vertex buffer of the same number
  uint32_t next_vertex_buffer = 0;
  std::vector<GeometryVertex> host_vertices;
  std::vector<uint32_t> host_indices;
  std::vector<ModVolTriangle> modvol_list;
  std::vector<float> modvol_floats;
  HostBuffer modvol_buffers[4];
  uint32_t next_modvol_buffer = 0;
  std::string error;

  // Test seam: called before each pipeline creation with the polygon key, or with
  // 0x10000 | (kind << 2) | cull for a modifier-volume pipeline; true makes it fail.
  std::function<bool(uint32_t)> fail_pipeline;

 private:
  VkShaderModule make_module(const uint32_t* words, size_t count);
  // `mode` null: the shader reads the mode word from the push block.
  VkPipeline make_geometry_pipeline(const PipelineKey& key, const int32_t* mode);
  VkPipeline mode_pipeline(const PipelineKey& key, int32_t mode);
  bool pipeline_failed_this_frame(uint32_t id);
  void note_pipeline_failure(uint32_t id, const char* what);

  // One indexed draw of consecutive polygons that share all their state.
  struct Batch {
    VkPipeline pipeline;
    VkDescriptorSet set;
    VkRect2D scissor;
    PushBlock push;
    uint32_t first_index;
    uint32_t index_count;
  };
  struct Placed {
    uint32_t batch;
    uint32_t first;  // the polygon's strip
    uint32_t count;
  };
  static constexpr uint32_t kGridCells = 64;  // per side of the guest area
  std::vector<Batch> batches_;
  std::vector<Placed> placed_;
  std::vector<uint32_t> cell_batch_;                      // 1 + latest batch over a cell
  std::unordered_map<uint64_t, uint32_t> state_batch_;    // state hash -> latest batch
  std::unordered_map<uint32_t, VkPipeline> mode_pipelines_;  // (key << 12) | mode
  uint64_t frame_number_ = 0;
  std::unordered_map<uint32_t, uint64_t> failed_pipelines_;  // id -> frame of last try
  std::unordered_set<uint32_t> reported_pipelines_;
  bool reported_vertex_buffer_ = false;
  std::vector<Offscreen*> targets_;
  Offscreen* latest_ = nullptr;
};

// The choices of `draw`, as pure functions for the tests.

// The 64-bit texture key: TCW in bits 32-63, TSP bits 0-5 in 0-5, TSP bits 8-18 in 7-17.
uint64_t texture_key(uint32_t tcw, uint32_t tsp);

// The pipeline key of a polygon of list 0 (opaque), 2 (translucent) or 4 (punch-through).
Renderer::PipelineKey polygon_key(uint32_t list, const Polygon& polygon, bool autosort,
                                  bool modvols_supported);

// The scissor and outside-clip rectangle of a polygon's user tile clip on a target.
struct TileClip {
  VkRect2D scissor;   // the full target unless clip mode 2
  bool kill = false;  // clip mode 3: kill fragments inside `clip`
  float clip[4] = {0, 0, 0, 0};
};
TileClip tile_clip(const Polygon& polygon, const FrameGeometry& geometry, VkExtent2D extent,
                   bool tile_clip_off);

// One polygon to draw, in drawing order.
struct DrawItem {
  const Polygon* polygon;
  uint32_t list;
  float depth_key;  // smallest z of its vertices (NaN left out; none at all: 1e30)
};
// Opaque, punch-through, then translucent sorted back to front (stable, ascending z).
// Polygons whose range leaves the vertex array are left out.
std::vector<DrawItem> draw_order(const Frame& frame);

}  // namespace velt::render::vk
