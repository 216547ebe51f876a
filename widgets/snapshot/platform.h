// The few platform facilities the widget programs need, as small seams with a Linux
// stand-in: file URLs, the program's bundle (its information dictionary and
// resources) and the app-group container lookup.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vesk::widgets {

// A URL as the container lookup hands it back. Only file URLs name local paths.
struct Url {
  std::string text;

  static Url file(const std::string& absolutePath);
  bool isFileURL() const;
  // The decoded path of a file URL, nullopt for any other URL.
  std::optional<std::string> path() const;
};

// A bundle's information dictionary: its top-level keys with text values as JSON
// strings and other values as other JSON types.
using InfoDictionary = nlohmann::json;

// Maps an app-group identifier to its container directory, if the system has one.
using ContainerLookup = std::function<std::optional<Url>(const std::string& group)>;

// The bundle laid out as on the Mac: <bundle>/Contents/MacOS/<program>,
// <bundle>/Contents/Info.plist, <bundle>/Contents/Resources/.
struct Bundle {
  std::string contentsDir;  // <bundle>/Contents

  // The bundle around the running program (/proc/self/exe).
  static Bundle main();
  // The information dictionary; an empty one when the bundle has none or it cannot
  // be read.
  InfoDictionary infoDictionary() const;
  // <Contents>/Resources/<name>.<ext> when it exists as a regular file.
  std::optional<Url> urlForResource(const std::string& name, const std::string& ext) const;
};

// Reads an Info.plist (XML or binary) into a dictionary; empty on any failure.
InfoDictionary readInfoPlist(const std::string& path);

// Where the system keeps an app group's shared container: "Library/Group
// Containers/<group>" under the home directory of the effective user, taken from
// the user database (not from $HOME, which the caller controls).
std::optional<Url> appGroupContainerURL(const std::string& group);

}  // namespace vesk::widgets
