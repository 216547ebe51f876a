// An approval agent for test builds of the add-on. Every dialog it is asked to
// show is announced on standard error; VAULT_TEST_AGENT says how the "user"
// answers: "allow", "deny", or (anything else) never, like a dialog nobody
// clicks.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "keychain.h"

namespace vesk::keychain {

namespace {
class TestAgent : public Approver {
 public:
  Answer ask(const Prompt& p) override {
    std::string line = "keychain prompt: ";
    line += p.kind == Prompt::Kind::UnlockKeychain ? "unlock " : "access ";
    line += p.service + "/" + p.account + "\n";
    (void)!::write(2, line.data(), line.size());
    const char* mode = std::getenv("VAULT_TEST_AGENT");
    std::string m = mode ? mode : "";
    if (m == "allow") return Answer::Allow;
    if (m == "deny") return Answer::Deny;
    for (;;) ::pause();
  }
};
}  // namespace

std::unique_ptr<Approver> makeSystemApprover() { return std::make_unique<TestAgent>(); }

}  // namespace vesk::keychain
