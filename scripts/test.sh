#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test through CTest.
#   SANITIZE=1 (default)  then the in-process tests already clean under ASan and
#                         UBSan run again in the sanitized tree (SANITIZE_TARGETS)
#   SANITIZE=all          the in-process tests run in the sanitized tree only, all
#                         of them (scripts/sanitize.sh); the plain tree builds what
#                         the end-to-end scripts and the demo run, and runs those
#                         several at a time, since they mostly wait
#   SANITIZE=0            no sanitizers
#   FUZZ_SECONDS=0        no fuzz run
#   TEST_JOBS             in-process tests run at a time in the plain tree (default 2)
#   E2E_JOBS              end-to-end tests run at a time (default 4: they mostly
#                         wait on their worlds' peers and the service's own limits)
#   BUILD_DIR             the plain tree (default build/)
#   WERROR=0              compiler warnings stay warnings (by default they are
#                         errors in every tree, so that none creeps back in)
set -euo pipefail
export WERROR=${WERROR:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
sanitize=${SANITIZE:-1}
if [ "$sanitize" = all ]; then unit_tests=0; else unit_tests=1; fi
UNIT_TESTS=$unit_tests bash "$root/scripts/build.sh"
status=0
# The in-process tests first, two at a time (several have timing of their own),
# then the end-to-end scripts, several at a time, the longest first (COST).
(cd "${BUILD_DIR:-$root/build}" && ctest --output-on-failure --timeout 600 -j "${TEST_JOBS:-2}" -E '^e2e_') || status=1
(cd "${BUILD_DIR:-$root/build}" && ctest --output-on-failure --timeout 600 -j "${E2E_JOBS:-4}" -R '^e2e_') || status=1
case "$sanitize" in
  0) ;;
  all) bash "$root/scripts/sanitize.sh" || status=1 ;;
  *) clean="common_tests logx_tests relay_test relay_v2ray_test core_proc_test core_probe_test core_egress_test"
     clean+=" core_config_test platform_tests core_netctl_dns_test"
     # The concurrent ones: the engine's threads, cancellation and shared state.
     clean+=" engine_tests engine_switch_tests engine_start_tests ipc_tests service_tests"
     SANITIZE_TARGETS=${SANITIZE_TARGETS:-$clean} bash "$root/scripts/sanitize.sh" || status=1 ;;
esac
# Every fuzz target runs briefly too (FUZZ_SECONDS each; 0 skips them).
if [ "${FUZZ_SECONDS:-15}" != 0 ]; then bash "$root/scripts/fuzz.sh" || status=1; fi
exit $status
