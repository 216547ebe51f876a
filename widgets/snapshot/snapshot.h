// The widget snapshot: the last VPN status the desktop application observed, as the
// writer tool stores it in the app-group container and the widget reads it. The
// same rules are compiled into both programs.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "snapshot/date.h"

namespace vesk::widgets {

enum class State { Unknown, Disconnected, Connecting, Connected, Disconnecting, Unavailable };

std::string_view stateText(State s);
std::optional<State> parseState(std::string_view text);

class VeskMacWidgetSnapshot {
 public:
  static constexpr int currentVersion = 1;
  static constexpr std::string_view kind = "app.vesk.macos.status";
  static constexpr std::string_view openURL = "vesk://widget/open";
  static constexpr double freshnessTTL = 900;  // seconds
  static const VeskMacWidgetSnapshot unknown;

  // Sanitises the name and drops a traffic value that is not finite or negative.
  VeskMacWidgetSnapshot(State state, Date observedAt, std::optional<std::string> serverName = {},
                        std::optional<double> trafficGB = {});

  int version() const { return version_; }
  Date observedAt() const { return observedAt_; }
  State state() const { return state_; }
  const std::optional<std::string>& serverName() const { return serverName_; }
  std::optional<double> trafficGB() const { return trafficGB_; }

  bool hasObservation() const;
  std::optional<Date> expiresAt() const;

  // The record as it must be shown at time `at`: a future or missing observation is
  // unknown; an observation 900 seconds old or older is unknown but keeps its time.
  VeskMacWidgetSnapshot presentation(Date at) const;

  // Strict decoding of the file's JSON object. Error texts: "Unexpected widget
  // field", "Unsupported widget version", "Invalid observation time", and others for
  // missing keys or wrong types.
  static Result<VeskMacWidgetSnapshot> decode(const nlohmann::json& object);
  // Parses the bytes as JSON first; parser errors come back as errors.
  static Result<VeskMacWidgetSnapshot> decodeBytes(std::string_view bytes);
  // The JSON object (keys sorted); fails only for a time that cannot be written.
  Result<nlohmann::json> encode() const;
  // Compact text of encode().
  Result<std::string> encodeText() const;

  bool operator==(const VeskMacWidgetSnapshot& o) const;

 private:
  int version_ = currentVersion;
  Date observedAt_;
  State state_ = State::Unknown;
  std::optional<std::string> serverName_;
  std::optional<double> trafficGB_;
};

// Keeps e-mail addresses, URLs, query strings and token text out of the widget:
// trims white space and drops a name that is empty, longer than 80 scalars, holds
// a control or format character, "@", "://", "?", "#", "=", or "bearer " in any case.
std::optional<std::string> safeServerName(const std::optional<std::string>& name);

// Unicode helpers shared with the writer's stricter rules.
namespace text {
// Decodes UTF-8 into scalars; nullopt for invalid UTF-8.
std::optional<std::u32string> scalars(std::string_view utf8);
// White_Space property (what the platform trims as "white space and line breaks").
bool isWhiteSpace(char32_t c);
// General category Cc or Cf.
bool isControlOrFormat(char32_t c);
// Trims white space from both ends.
std::string trimWhiteSpace(std::string_view utf8);
}  // namespace text

}  // namespace vesk::widgets
