#pragma once
// The token of a tool's run on the launcher's channel travels in the tool's environment block
// under this name, where other users cannot read it as they can read a command line.
#include <string>

namespace CommChannel {

constexpr char kRunTokenVariable[] = "HXChannelToken";

// The token the launcher left in this process's environment, empty when there is none. The
// variable is removed, so that programs this one starts never see it.
std::string TakeRunToken();

}  // namespace CommChannel
