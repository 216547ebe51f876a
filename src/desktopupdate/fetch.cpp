#include "desktopupdate/fetch.h"

#include "desktopupdate/mirrors.h"

namespace vesk::desktopupdate {

Result<FetchedManifest> fetchManifest(const Context& ctx, Client& client, std::span<const uint8_t> key,
                                      std::string_view platform, Duration perMirror) {
  std::optional<Error> last;
  for (const auto& url : updateMirrors(manifestURL())) {
    Context mirrorCtx = ctx.withTimeout(perMirror);
    std::string body;
    // One byte more than an envelope may have, so that an oversized one fails
    // verification instead of being cut to a size that might pass.
    const size_t cap = kMaxEnvelope + 1;
    auto got = client.get(mirrorCtx, url, [&](std::string_view chunk) -> Result<bool> {
      body.append(chunk.substr(0, cap - body.size()));
      return body.size() < cap;
    });
    mirrorCtx.cancel();
    if (!got) {
      last = got.error();
      continue;
    }
    auto release = Verify(body, key, platform);
    if (!release) {
      last = release.error();
      continue;
    }
    return FetchedManifest{std::move(body), std::move(*release)};
  }
  const std::string text = "no authenticated update mirror";
  if (last) return fail(last->wrap(text));
  return fail(text);
}

}  // namespace vesk::desktopupdate
