#pragma once
// The downloader maps its port through UPnP and looks for peers over DNS-SD: a test that runs it
// takes this as its first step, and the rest of the test runs in a network of its own (without a
// DNS-SD service), so that no gateway search or service browse goes out on the host's network.
#include <cstdlib>

#include "Downloader/Glue/TestNetworks.h"

// The walkthrough, which asks for a transcript of the update, runs it where it is, as on a
// player's machine.
#define ENTER_LOCAL_NETWORK()                                     \
    bool inside = std::getenv("HX_UPDATE_TRANSCRIPT") != nullptr; \
    if (!inside)                                                  \
        TestSupport::EnterLocalNetwork(false, inside);            \
    if (!inside)                                                  \
    return
