// "TovikSim rehearse": a TovikPower daemon line run on a simulated board through a scripted
// outage of each monitor it enables, with a timeline of what the board did, what the daemon
// logged and how its commands ended.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace toviksim_tool
{

// Sets TOVIKSIM_STATE and the preload in the environment of a child about to exec.
using ChildEnvFn = void (*)(const std::string& dir, const std::string& preload);

struct RehearseRequest
{
    std::optional<std::string> state; // none: a temporary system, removed afterwards
    std::vector<std::string> daemon;  // the daemon's argv, program first
    std::string preload;
    ChildEnvFn childEnv = nullptr;
};

// Exit status: 0 when every expected event fired and every command ended with status 0,
// 1 otherwise (the reason on standard error), 2 for a line that is not a daemon line.
// Every process the rehearsal started has ended when it returns.
int rehearse(const RehearseRequest& request);

} // namespace toviksim_tool
