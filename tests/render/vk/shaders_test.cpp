// The shader modules as linked into the program, checked by tools we did not write:
// spirv-val (spirv-tools) for validity under Vulkan 1.1, spirv-cross --reflect for the
// push block's layout and the stage interfaces.
#include "runtime/render/vk/shaders/shaders.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>

namespace {

namespace sh = velt::render::vk::shaders;

// Both pointers refer to static data, so a Module owns nothing.
struct Module {
  const char* name;
  const sh::Spirv* spirv;
};
// The order matters: the reflection test pairs this table with its expectations by index and takes
// entry 1 for the texture check.
const Module kModules[] = {{"geometry_vert", &sh::geometry_vert},
                           {"geometry_frag", &sh::geometry_frag},
                           {"geometry_flat_frag", &sh::geometry_flat_frag},
                           {"modvol_vert", &sh::modvol_vert},
                           {"modvol_frag", &sh::modvol_frag}};

// Runs a shell command and returns its standard output; error text is included only if the command
// redirects it. The status is the raw value from pclose, zero only for a clean exit, or -1 if the
// pipe could not be opened. A tool that is not installed therefore fails the test instead of
// skipping it.
std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

std::string write_module(const velt::test::TempDir& dir, const Module& m) {
  std::string path = dir.file(std::string(m.name) + ".spv");
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(m.spirv->words), static_cast<std::streamsize>(m.spirv->bytes()));
  // The stream closes as the function returns, so the tool started afterwards reads the whole
  // file. An empty path reports a failed write.
  return f.good() ? path : "";
}

// The text of one top-level array of the reflection ("inputs", "outputs", ...).
std::string section(const std::string& json, const std::string& key) {
  // The text runs from the first bracket after the key to the next closing one, which it leaves
  // out, so entries must not hold arrays of their own. A missing key gives an empty string, and
  // locations() then gives an empty map.
  size_t at = json.find("\"" + key + "\"");
  if (at == std::string::npos) return "";
  size_t open = json.find('[', at);
  size_t close = json.find(']', open);
  return json.substr(open, close - open);
}

// location -> "type name" of the entries of an interface section.
std::map<int, std::string> locations(const std::string& text) {
  std::map<int, std::string> out;
  // The delimiter re is needed because the pattern itself contains a parenthesis followed by a
  // quote, which would end a plain raw string. Type, name and location must follow each other in
  // this order: vec2, in_uv and 1 become out[1] = "vec2 in_uv".
  std::regex re(R"re("type" : "(\w+)",\s*"name" : "(\w+)",\s*"location" : (\d+))re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    out[std::stoi((*it)[3])] = (*it)[1].str() + " " + (*it)[2].str();
  }
  return out;
}

// offset -> "type name" of the members of the block named Push.
std::map<int, std::string> push_members(const std::string& json) {
  std::map<int, std::string> out;
  // The search is case-sensitive, so it finds the block's type name Push and not the instance name
  // push.
  size_t at = json.find("\"name\" : \"Push\"");
  if (at == std::string::npos) return out;
  size_t close = json.find(']', at);
  std::string text = json.substr(at, close - at);
  std::regex re(R"re("name" : "(\w+)",\s*"type" : "(\w+)",\s*"offset" : (\d+))re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    // Members list the name before the type, the reverse of the interface entries, hence group 2
    // comes first here.
    out[std::stoi((*it)[3])] = (*it)[2].str() + " " + (*it)[1].str();
  }
  return out;
}

TEST(Shaders, SpirvValAcceptsEveryModule) {
  velt::test::TempDir dir("shaders");
  for (const Module& m : kModules) {
    SCOPED_TRACE(m.name);
    // The SPIR-V header takes five words, so a larger count means at least one instruction
    // follows.
    ASSERT_GT(m.spirv->count, 5u);
    EXPECT_EQ(m.spirv->words[0], 0x07230203u);  // SPIR-V magic
    EXPECT_EQ(m.spirv->words[1], 0x00010300u);  // version 1.3 (Vulkan 1.1)
    std::string path = write_module(dir, m);
    ASSERT_FALSE(path.empty());
    int status = 0;
    // The redirection puts the validator's messages into out, which the failure report prints.
    std::string out = run("spirv-val --target-env vulkan1.1 '" + path + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
  }
}

// The polygon fragment shader replaces the depth; its flat-polygon build leaves the
// depth of the vertex shader, so that the depth test may run before shading.
TEST(Shaders, OnlyTheSlopedPolygonShaderWritesDepth) {
  velt::test::TempDir dir("shaders");
  for (const Module& m : kModules) {
    const std::string name = m.name;
    if (name != "geometry_frag" && name != "geometry_flat_frag") continue;
    SCOPED_TRACE(name);
    std::string path = write_module(dir, m);
    ASSERT_FALSE(path.empty());
    int status = 0;
    std::string text = run("spirv-dis '" + path + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << text;
    // A shader that sets its own depth carries both the DepthReplacing execution mode and the
    // FragDepth decoration.
    const bool writes = text.find("DepthReplacing") != std::string::npos &&
                        text.find("BuiltIn FragDepth") != std::string::npos;
    // The comparison works both ways: the sloped shader must write depth and the flat one must
    // not.
    EXPECT_EQ(writes, name == "geometry_frag");
  }
}

TEST(Shaders, ReflectionShowsThePushBlockAndTheInterfaces) {
  velt::test::TempDir dir("shaders");
  // alpha_ref ends at byte 24, but a vec4 is aligned to 16 bytes, so fog_vert starts at 32 and
  // bytes 24 to 31 stay unused.
  const std::map<int, std::string> full_push = {
      {0, "vec2 scale"},     {8, "vec2 offset"},    {16, "int mode"}, {20, "float alpha_ref"},
      {32, "vec4 fog_vert"}, {48, "vec4 fog_ram"}, {64, "vec4 clip"}};  // 64 + 16 = 80 bytes
  const std::map<int, std::string> modvol_push = {
      {0, "vec2 scale"}, {8, "vec2 offset"}, {16, "int mode"}, {20, "float alpha"}};
  // Whole maps are compared, so an extra member or input fails as surely as a missing one. Each
  // vertex shader's outputs repeat as the inputs of its fragment shaders, which keeps the stages
  // matched by location.
  struct Expect {
    const char* name;
    std::map<int, std::string> push, inputs, outputs;
  } expects[] = {
      {"geometry_vert", full_push,
       {{0, "vec3 in_pos"}, {1, "vec2 in_uv"}, {2, "vec4 in_base"}, {3, "vec4 in_offset"}, {4, "float in_fog"}},
       {{0, "vec4 v_base"}, {1, "vec4 v_offset"}, {2, "vec3 v_uv"}, {3, "float v_fog"}}},
      {"geometry_frag", full_push,
       {{0, "vec4 v_base"}, {1, "vec4 v_offset"}, {2, "vec3 v_uv"}, {3, "float v_fog"}},
       {{0, "vec4 o_colour"}}},
      {"geometry_flat_frag", full_push,
       {{0, "vec4 v_base"}, {1, "vec4 v_offset"}, {2, "vec3 v_uv"}, {3, "float v_fog"}},
       {{0, "vec4 o_colour"}}},
      {"modvol_vert", modvol_push, {{0, "vec3 in_pos"}}, {{0, "float v_inv_w"}}},
      {"modvol_frag", modvol_push, {{0, "float v_inv_w"}}, {{0, "vec4 o_colour"}}},
  };
  // This catches a module added to one table only; it cannot catch a different order.
  static_assert(std::size(kModules) == std::size(expects));
  for (size_t i = 0; i < std::size(kModules); ++i) {
    const Module& m = kModules[i];
    SCOPED_TRACE(m.name);
    std::string path = write_module(dir, m);
    ASSERT_FALSE(path.empty());
    int status = 0;
    std::string json = run("spirv-cross '" + path + "' --reflect 2>&1", &status);
    ASSERT_EQ(status, 0) << json;
    EXPECT_NE(json.find("\"name\" : \"main\""), std::string::npos);
    EXPECT_EQ(push_members(json), expects[i].push);
    EXPECT_NE(section(json, "push_constants").find("\"name\" : \"push\""), std::string::npos);
    EXPECT_EQ(locations(section(json, "inputs")), expects[i].inputs);
    EXPECT_EQ(locations(section(json, "outputs")), expects[i].outputs);
  }
  // The polygon texture: one combined image sampler at set 0, binding 0.
  std::string path = write_module(dir, kModules[1]);
  int status = 0;
  // The status is not checked here, but a failed run yields no textures section, and the searches
  // below then fail.
  std::string tex = section(run("spirv-cross '" + path + "' --reflect", &status), "textures");
  EXPECT_NE(tex.find("\"type\" : \"sampler2D\""), std::string::npos) << tex;
  EXPECT_NE(tex.find("\"name\" : \"tex\""), std::string::npos);
  EXPECT_NE(tex.find("\"set\" : 0"), std::string::npos);
  EXPECT_NE(tex.find("\"binding\" : 0"), std::string::npos);
}

}  // namespace
