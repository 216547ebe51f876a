// Core configuration: profile validation and the Xray configuration, sing-box's
// adapter and blocker configurations, split-tunnel lists and routing policy.
#pragma once

#include "core/config/policy.h"
#include "core/config/singbox.h"
#include "core/config/split_lists.h"
#include "core/config/xray.h"
