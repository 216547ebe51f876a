/*
 * Starts the two core programs from one directory, passing the configuration as text to
 * startProcAs while the arguments tell each program to read it from standard input.
 */
#include "core/proc/cores.h"

namespace vesk::core {

std::string xrayProgram(const std::string& coreDir) { return coreDir + "/xray"; }
std::string singBoxProgram(const std::string& coreDir) { return coreDir + "/sing-box"; }

Result<std::shared_ptr<Proc>> startXray(const std::string& coreDir, const std::string& config,
                                        const std::optional<ProcessIdentity>& identity, const std::string& label) {
  // Xray spells standard input "stdin:", with a colon, unlike sing-box below.
  return startProcAs(label, xrayProgram(coreDir), {"run", "-c", "stdin:"}, {"XRAY_LOCATION_ASSET=" + coreDir},
                     config, identity);
}

Result<std::shared_ptr<Proc>> startSingBox(const std::string& coreDir, const std::string& config) {
  return startProcAs(kLabelSingBox, singBoxProgram(coreDir), {"run", "-c", "stdin", "--disable-color"}, {}, config,
                     std::nullopt);
}

}  // namespace vesk::core
