// vesk-widget: plays WidgetKit's part for the widget extension on this machine. It
// asks the extension's provider for entries and timelines, prints them as JSON, and
// renders an entry of a family in an appearance to a PNG file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "extension/provider.h"
#include "extension/render.h"
#include "snapshot/widget_center.h"

namespace {

using namespace vesk::widgets;
using OJson = nlohmann::ordered_json;

const char* kUsage =
    "usage: vesk-widget [--now TIME] COMMAND [options]\n"
    "  describe                       the widget: kind, name, description, families\n"
    "  placeholder | snapshot [--preview] | timeline [--preview] [--family F]\n"
    "                                 what the provider hands WidgetKit, as JSON\n"
    "  render --out FILE [--family small|medium] [--appearance light|dark] [--entry N]\n"
    "         [--snapshot FILE] [--macos N] [--redacted]\n"
    "                                 draws a timeline entry (or a snapshot file) to PNG\n"
    "  reloads                        takes a pending reload request of the widget's kind\n"
    "TIME is an internet date-time in UTC (2026-12-16T07:00:00Z); it replaces the clock.\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Options are keyed with their dashes, such as "--now". A flag is stored with an empty value, so
// has() tests for it, and get() falls back to the default only when the option is absent.
struct Args {
  std::string command;
  std::map<std::string, std::string> options;
  bool has(const std::string& k) const { return options.count(k) != 0; }
  std::string get(const std::string& k, const std::string& def = "") const {
    auto it = options.find(k);
    return it == options.end() ? def : it->second;
  }
};

// Command and options may come in any order. A repeated option keeps its last value; an unknown
// option, a missing value, a second plain word or no command at all gives nullopt. Whether an
// option suits the command is not checked.
std::optional<Args> parseArgs(int argc, char** argv) {
  static const std::map<std::string, bool> known = {
      {"--now", true},    {"--preview", false}, {"--family", true}, {"--out", true},     {"--appearance", true},
      {"--entry", true},  {"--snapshot", true}, {"--macos", true},  {"--redacted", false}};
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    if (s.starts_with("--")) {
      auto it = known.find(s);
      if (it == known.end()) return std::nullopt;
      if (it->second) {
        if (i + 1 >= argc) return std::nullopt;
        a.options[s] = argv[++i];
      } else {
        a.options[s] = "";
      }
    } else if (a.command.empty()) {
      a.command = s;
    } else {
      return std::nullopt;
    }
  }
  if (a.command.empty()) return std::nullopt;
  return a;
}

std::string timeText(Date d) { return formatInternetDateTime(d).value_or(""); }

OJson entryJSON(const VeskMacWidgetEntry& e) {
  OJson j;
  j["date"] = timeText(e.date);
  auto snap = e.snapshot.encode();
  // The encoded snapshot is dumped and parsed again to bring it into the ordered JSON type; one
  // that cannot be encoded shows as null.
  j["snapshot"] = snap ? OJson::parse(snap->dump()) : OJson();
  return j;
}

// Accepts short names and the names familyName prints. The two large families parse as well,
// though the widget does not list them as supported; they are drawn with the small layout.
std::optional<WidgetFamily> parseFamily(const std::string& s) {
  if (s == "small" || s == "systemSmall") return WidgetFamily::SystemSmall;
  if (s == "medium" || s == "systemMedium") return WidgetFamily::SystemMedium;
  if (s == "large" || s == "systemLarge") return WidgetFamily::SystemLarge;
  if (s == "extraLarge" || s == "systemExtraLarge") return WidgetFamily::SystemExtraLarge;
  return std::nullopt;
}

// A snapshot file given on the command line, decoded by the widget's own rules.
std::optional<VeskMacWidgetSnapshot> readSnapshotFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One byte more than the limit: a file of exactly maximumBytes passes, while a longer one can
  // fill the extra byte and is then refused. An empty file is refused as well.
  char buf[VeskMacWidgetSnapshotStore::maximumBytes + 1];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0 || static_cast<size_t>(n) > VeskMacWidgetSnapshotStore::maximumBytes) return std::nullopt;
  auto s = VeskMacWidgetSnapshot::decodeBytes(std::string_view(buf, static_cast<size_t>(n)));
  if (!s) return std::nullopt;
  return *s;
}

}  // namespace

// Clock, provider and family are set up before the command is looked at, so a bad --now or
// --family is a usage error even for a command that does not use it.
int main(int argc, char** argv) {
  auto args = parseArgs(argc, argv);
  if (!args) return usage();

  VeskMacWidgetSnapshotStore::Clock clock = &Date::now;
  if (args->has("--now")) {
    auto at = parseInternetDateTime(args->get("--now"));
    if (!at) return usage();
    // The fixed time must be in place before the provider is built, because the store receives the
    // clock there.
    clock = [t = *at] { return t; };
  }
  const Bundle bundle = Bundle::main();
  const VeskMacWidgetProvider provider(
      VeskMacWidgetSnapshotStore(bundle.infoDictionary(), &appGroupContainerURL, clock));

  auto family = parseFamily(args->get("--family", "small"));
  if (!family) return usage();
  TimelineContext context{args->has("--preview"), *family};

  const std::string& cmd = args->command;
  if (cmd == "describe") {
    OJson j;
    j["kind"] = VeskMacStatusWidget::kind;
    j["displayName"] = VeskMacStatusWidget::kDisplayName;
    j["description"] = VeskMacStatusWidget::kDescription;
    j["supportedFamilies"] = OJson::array();
    for (auto f : VeskMacStatusWidget::kSupportedFamilies) j["supportedFamilies"].push_back(familyName(f));
    j["container"] = provider.store().directory() ? OJson(*provider.store().directory()) : OJson();
    std::cout << j.dump(2) << "\n";
    return 0;
  }
  if (cmd == "placeholder") {
    std::cout << entryJSON(provider.placeholder(context)).dump(2) << "\n";
    return 0;
  }
  if (cmd == "snapshot") {
    // The provider calls the completion before it returns, so the JSON is written by the time main
    // returns 0.
    provider.snapshot(context, [](VeskMacWidgetEntry e) { std::cout << entryJSON(e).dump(2) << "\n"; });
    return 0;
  }
  if (cmd == "timeline") {
    provider.timeline(context, [&](VeskMacWidgetTimeline t) {
      OJson j;
      j["kind"] = VeskMacStatusWidget::kind;
      j["family"] = familyName(context.family);
      j["entries"] = OJson::array();
      for (const auto& e : t.entries) j["entries"].push_back(entryJSON(e));
      j["policy"] = {{"after", timeText(t.reloadAfter)}};
      std::cout << j.dump(2) << "\n";
    });
    return 0;
  }
  if (cmd == "reloads") {
    auto when = WidgetCenter::shared().takeReload(VeskMacStatusWidget::kind);
    OJson j;
    j["kind"] = VeskMacStatusWidget::kind;
    j["requestedAt"] = when ? OJson(timeText(*when)) : OJson();
    std::cout << j.dump(2) << "\n";
    return 0;
  }
  if (cmd == "render") {
    const std::string out = args->get("--out");
    const std::string appearance = args->get("--appearance", "light");
    if (out.empty() || (appearance != "light" && appearance != "dark")) return usage();
    int macos = 14;
    size_t index = 0;
    // Both conversions throw on text without a leading number and on values out of range. "--entry
    // -1" does not throw: stoul wraps it to a huge index, which the timeline then does not have.
    try {
      macos = std::stoi(args->get("--macos", "14"));
      index = std::stoul(args->get("--entry", "0"));
    } catch (...) {
      return usage();
    }
    std::optional<VeskMacWidgetEntry> entry;
    if (args->has("--snapshot")) {
      auto snap = readSnapshotFile(args->get("--snapshot"));
      if (!snap) {
        std::fprintf(stderr, "vesk-widget: %s is not a widget snapshot\n", args->get("--snapshot").c_str());
        return 1;
      }
      // The file's snapshot is dated by the host's clock, and the view presents it at that date,
      // so --now decides whether the same file is drawn as fresh or expired.
      entry = VeskMacWidgetEntry{clock(), *snap};
    } else {
      provider.timeline(context, [&](VeskMacWidgetTimeline t) {
        // Entry 0 is the present state and entry 1, where there is one, the state after expiry.
        // The entry is copied out because t ends with the callback.
        if (index < t.entries.size()) entry = t.entries[index];
      });
      if (!entry) {
        std::fprintf(stderr, "vesk-widget: the timeline has no entry %zu\n", index);
        return 1;
      }
    }
    VeskMacWidgetEntryView view(*entry, *family, macos);
    const auto scheme = appearance == "dark" ? ColorScheme::Dark : ColorScheme::Light;
    // The same fallback as in VeskMacWidgetEntryView::body: only SystemMedium maps to medium. The
    // two must agree, or a layout would be rendered with the other family's options.
    auto options = optionsFor(*family == WidgetFamily::SystemMedium ? VeskMacWidgetFamily::medium
                                                                     : VeskMacWidgetFamily::small);
    options.redactPrivacySensitive = args->has("--redacted");
    if (auto st = renderPNG(view.body(scheme), options, out); !st) {
      std::fprintf(stderr, "vesk-widget: %s\n", st.error().message().c_str());
      return 1;
    }
    return 0;
  }
  return usage();
}
