// Small text rules shared by the configuration builders. They follow the
// conventions of the programs that read our output (Go's net and strings
// packages in Xray and sing-box), so that what we check is what they accept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::core::text {

// Trims Unicode white space (the White_Space property set) from both ends.
std::string_view trimSpace(std::string_view s);
std::string lowerASCII(std::string_view s);
std::string upperASCII(std::string_view s);

// An IPv4 dotted-decimal literal (no leading zeros) or an IPv6 literal (no zone).
bool isIPLiteral(std::string_view s);
// The plain dotted IPv4 form of an IPv4 literal or of an IPv4-mapped IPv6 literal.
std::optional<std::string> ipv4Of(std::string_view s);

// Splits "host:port" or "[v6]:port" the way Go's net.SplitHostPort does.
std::optional<std::string> splitHostPortHost(std::string_view hostport);

// Compares a key with a lower-case ASCII word under Unicode simple case folding,
// so that the Kelvin sign and the long s match 'k' and 's' as Go's EqualFold does.
bool equalFoldASCII(std::string_view key, std::string_view lowerWord);

}  // namespace vesk::core::text
