/*
 * Keeps the state of one pending server switch behind a single mutex. open registers a live
 * session, offer turns a matching connect request into a switchRequest that is both pending and
 * queued, and take hands it to the supervising loop. pending_ outlives the queue entry and decides
 * from then on: record, failed, abandon and confirm compare their request with it by pointer, so a
 * late result of a replaced switch changes nothing. Methods ending in Locked expect mu_ to be
 * held.
 */
#include "core/switch/switchboard.h"

#include <ctime>

#include "common/clock.h"
#include "common/format.h"
#include "core/session/session.h"
#include "core/switch/switch.h"

namespace vesk::core {

namespace {

std::string utcNow() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

void Switchboard::statLocked(const switchRequest& req, const std::string& text, Duration took) {
  stats_.push_back(strf("%s · попытка %d · %s · %d мс", utcNow(), req.attempt, text, millis(took)));
  // Drops the oldest lines: with 33 stored and a limit of 32, the range is one element long.
  if (stats_.size() > kStats) stats_.erase(stats_.begin(), stats_.end() - kStats);
}

void Switchboard::cancelPendingLocked() {
  if (pending_) {
    pending_->cancel();
    pending_.reset();
  }
}

void Switchboard::dropQueuedLocked() {
  while (queue_->tryPop()) {
  }
}

void Switchboard::open(const std::shared_ptr<session>& s, const Context& ctx, std::shared_ptr<Signal> wake) {
  std::lock_guard g(mu_);
  owner_ = s;
  ctx_ = ctx;
  policy_ = s->fastKey;
  hosts_ = std::set<std::string>(s->bootstrapHosts.begin(), s->bootstrapHosts.end());
  wake_ = std::move(wake);
}

void Switchboard::close(const std::shared_ptr<session>& s) {
  std::lock_guard g(mu_);
  if (!s || owner_ != s) return;
  // The target must be copied out first, because cancelPendingLocked resets pending_.
  if (pending_) {
    s->config = pending_->config;
    s->profile = pending_->profile;
    s->expect = pending_->expect;
    s->attempt = pending_->attempt;
    cancelPendingLocked();
  }
  owner_.reset();
  ctx_.reset();
  hosts_.clear();
  wake_.reset();
  dropQueuedLocked();
}

bool Switchboard::accepting() const {
  std::lock_guard g(mu_);
  return owner_ && ctx_ && !ctx_->done();
}

std::optional<Switchboard::Queued> Switchboard::offer(const SwitchOffer& offer, int64_t attempt) {
  std::lock_guard g(mu_);
  if (!owner_ || !ctx_ || ctx_->done()) return std::nullopt;
  if (offer.policy != policy_) return std::nullopt;
  // One unknown host refuses the whole offer; an empty host list passes.
  for (const auto& h : offer.hosts)
    if (!hosts_.contains(h)) return std::nullopt;

  cancelPendingLocked();  // a newer switch replaces an older one
  auto req = std::make_shared<switchRequest>();
  req->attempt = attempt;
  req->started = SteadyClock::now();
  req->config = offer.config;
  req->profile = offer.profile;
  req->expect = offer.expect;
  req->domains = offer.domains;
  // A child of the session's context, so the request ends with the session as well as through its
  // own cancel.
  req->ctx = ctx_->withCancel();
  req->cancel = [c = req->ctx] { c.cancel(); };
  pending_ = req;
  // The queue holds one element, so an untaken older request has to leave before the push can
  // succeed.
  dropQueuedLocked();
  queue_->tryPush(req);
  return Queued{req, wake_};
}

std::shared_ptr<switchRequest> Switchboard::take() {
  // Only the queue entry goes; pending_ stays set until confirm, abandon, cancel, close or a newer
  // offer clears it.
  auto r = queue_->tryPop();
  return r ? *r : nullptr;
}

void Switchboard::cancel() {
  std::lock_guard g(mu_);
  cancelPendingLocked();
  dropQueuedLocked();
}

bool Switchboard::pending(const std::shared_ptr<switchRequest>& req) const {
  std::lock_guard g(mu_);
  return req && pending_ == req;
}

void Switchboard::record(const std::shared_ptr<switchRequest>& req, const std::string& text, Duration took) {
  std::lock_guard g(mu_);
  if (pending_ != req || req->ctx.done()) return;
  statLocked(*req, text, took);
}

bool Switchboard::failed(const std::shared_ptr<switchRequest>& req, const std::string& reason, Duration took) {
  std::lock_guard g(mu_);
  if (!req || pending_ != req) return false;
  // The switch stays pending here; abandon is what ends it.
  reason_ = reason;
  statLocked(*req, "причина: " + reason, took);
  return true;
}

bool Switchboard::abandon(const std::shared_ptr<switchRequest>& req, const std::string& text, Duration took) {
  std::lock_guard g(mu_);
  if (!req || pending_ != req) return false;
  statLocked(*req, text, took);
  cancelPendingLocked();
  return true;
}

bool Switchboard::confirm(const std::shared_ptr<switchRequest>& req, const std::string& text, Duration took) {
  std::lock_guard g(mu_);
  if (!req || pending_ != req) return false;
  pending_.reset();
  // Cancelling a confirmed request releases whatever still watches its context; pending_ is
  // already empty, so no later call can count the switch as abandoned.
  req->cancel();
  statLocked(*req, text, took);
  return true;
}

void Switchboard::addStat(std::string line) {
  std::lock_guard g(mu_);
  stats_.push_back(std::move(line));
  if (stats_.size() > kStats) stats_.erase(stats_.begin());
}

void Switchboard::forgetReason() {
  std::lock_guard g(mu_);
  reason_.reset();
}

std::vector<std::string> Switchboard::diagnostics() const {
  std::lock_guard g(mu_);
  std::vector<std::string> out;
  if (reason_) out.push_back(*reason_);
  out.insert(out.end(), stats_.begin(), stats_.end());
  return out;
}

}  // namespace vesk::core
