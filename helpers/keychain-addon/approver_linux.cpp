// This platform has no keychain agent that could put a dialog in front of the
// user, so every request for approval is answered as not possible.
#include "keychain.h"

namespace vesk::keychain {

namespace {
class NoAgent : public Approver {
 public:
  Answer ask(const Prompt&) override { return Answer::Unavailable; }
};
}  // namespace

std::unique_ptr<Approver> makeSystemApprover() { return std::make_unique<NoAgent>(); }

}  // namespace vesk::keychain
