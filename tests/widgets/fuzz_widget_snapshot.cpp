// Feeds arbitrary bytes to both decoders: the widget's reader and the writer's
// stricter input check. Neither may crash, and whatever the writer accepts must
// encode and read back as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "snapshot/snapshot.h"
#include "widgets/writer/bridge_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk::widgets;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto read = VeskMacWidgetSnapshot::decodeBytes(bytes);
  if (read) {
    auto text = read->encodeText();
    if (text) (void)VeskMacWidgetSnapshot::decodeBytes(*text);
  }
  const Date now{1797404400};
  auto accepted = WidgetBridgeInput::decode(bytes, now);
  if (accepted) {
    auto text = accepted->encodeText();
    if (!text || text->size() > 4096) std::abort();
    auto back = VeskMacWidgetSnapshot::decodeBytes(*text);
    if (!back || !(*back == *accepted)) std::abort();
  }
  return 0;
}
