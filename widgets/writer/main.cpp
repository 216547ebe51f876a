// VeskWidgetSnapshotWriter: takes the VPN status the desktop application observed as
// JSON on standard input and replaces the widget's snapshot file with it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "snapshot/platform.h"
#include "snapshot/widget_center.h"
#include "widgets/writer/bridge_file.h"
#include "widgets/writer/bridge_input.h"

namespace {

[[noreturn]] void fail() {
  static const char message[] = "widget_snapshot_unavailable\n";
  ssize_t ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
  (void)ignored;
  std::_Exit(1);
}

}  // namespace

int main(int argc, char**) {
  using namespace vesk::widgets;
  if (argc > 1) fail();
  auto bytes = WidgetBridgeInput::read(STDIN_FILENO);
  if (!bytes) fail();
  auto snapshot = WidgetBridgeInput::decode(*bytes, Date::now());
  if (!snapshot) fail();
  auto dir = WidgetBridgeFile::container(Bundle::main().infoDictionary(), &appGroupContainerURL);
  if (!dir) fail();
  if (!WidgetBridgeFile::write(*snapshot, *dir)) fail();
  WidgetCenter::shared().reloadTimelines(VeskMacWidgetSnapshot::kind);
  return 0;
}
