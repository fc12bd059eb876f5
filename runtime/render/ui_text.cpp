/*
 * Keeps the interface language in one process-wide variable and translates fixed texts by looking
 * them up in a constant table. A caller passes an English text through tr, which consults the
 * table only while the language is Chinese. The language starts as English and changes only
 * through set_ui_language; the functions that read the desktop language or a stored setting just
 * return a value, which the caller has to pass on.
 */
#include "runtime/render/ui_text.h"

#include <cstring>

#include "runtime/platform/platform.h"

namespace velt::render {

namespace {

UiLanguage g_language = UiLanguage::english;

struct Entry {
  const char* english;
  const char* chinese;
};

// The English text is the key and is compared byte for byte, double spaces included. Rewording a
// text where it is drawn without changing it here leaves it in English.
constexpr Entry kEntries[] = {
    {"SETTINGS", "设置"},
    {"CONTROLLER", "控制器"},
    {"DEVICE", "设备"},
    {"DEAD ZONE", "死区"},
    {"TRIGGER RAMP", "扳机曲线"},
    {"RESET THIS DEVICE", "重置此设备"},
    {"BACK TO SETTINGS", "返回设置"},
    {"CLOSE", "关闭"},
    {"KEYBOARD", "键盘"},
    {"GAMEPAD", "手柄"},
    {"PRESS ANY INPUT", "按下任意输入"},
    {"PRESS AN INPUT TO BIND, ESC CANCELS", "按下输入以绑定, ESC 取消"},
    {"LEFT/RIGHT CHANGE  ENTER  ESC CLOSES", "左右调整  回车  ESC 关闭"},
    {"ARROWS MOVE  ENTER BINDS  ESC CLOSES", "方向键移动  回车绑定  ESC 关闭"},
    {"START", "开始"},
    {"D-PAD UP", "方向上"},
    {"D-PAD DOWN", "方向下"},
    {"D-PAD LEFT", "方向左"},
    {"D-PAD RIGHT", "方向右"},
    {"L TRIGGER", "左扳机"},
    {"R TRIGGER", "右扳机"},
    {"STICK UP", "摇杆上"},
    {"STICK DOWN", "摇杆下"},
    {"STICK LEFT", "摇杆左"},
    {"STICK RIGHT", "摇杆右"},
    {"LANGUAGE", "语言"},
    {"CUTSCENE BARS", "过场黑边"},
    {"RESOLUTION", "分辨率"},
    {"ASPECT", "画面比例"},
    {"HUD LAYOUT", "HUD 布局"},
    {"FULLSCREEN", "全屏"},
    {"RUMBLE", "震动"},
    {"VOLUME", "音量"},
    {"SOUND CLIP", "音频限幅"},
    {"ON", "开"},
    {"OFF", "关"},
    {"ORIGINAL", "原始"},
    {"EXPANDED", "扩展"},
    {"EDGES", "边缘"},
    {"CENTRE", "居中"},
    {"CENTRED", "居中"},
    {"SOFTENED", "柔和"},
    {"ENGLISH", "英文"},
    {"CHINESE", "中文"},
    {"NEXT START", "下次启动"},
    {"NOT APPLIED", "未应用"},
};
// Adding or removing a row means changing this count too, or the build stops.
static_assert(sizeof kEntries / sizeof kEntries[0] == 46);

constexpr uint16_t kLanguageChinese = 0x04;

}  // namespace

UiLanguage ui_language() { return g_language; }

void set_ui_language(UiLanguage language) { g_language = language; }

UiLanguage system_ui_language() {
  return platform::desktop_language() == kLanguageChinese ? UiLanguage::chinese : UiLanguage::english;
}

// The comparison is case-sensitive, so "ZH" gives English, as does an empty string.
UiLanguage ui_language_from_setting(const std::string& value) {
  return value == "zh" || value == "cn" || value == "chinese" || value == "\xE4\xB8\xAD\xE6\x96\x87"
             ? UiLanguage::chinese
             : UiLanguage::english;
}

const char* ui_language_setting(UiLanguage language) { return language == UiLanguage::chinese ? "zh" : "en"; }

const char* tr(const char* text) {
  if (!text) return "";
  if (g_language != UiLanguage::chinese) return text;
  for (const Entry& e : kEntries)
    if (std::strcmp(e.english, text) == 0) return e.chinese;
  return text;
}

size_t ui_text_count() { return sizeof kEntries / sizeof kEntries[0]; }

// An index at or past ui_text_count() gives null instead of reading beyond the table.
const char* ui_text_chinese(size_t index) { return index < ui_text_count() ? kEntries[index].chinese : nullptr; }

}  // namespace velt::render
