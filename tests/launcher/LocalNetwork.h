#pragma once
// The downloader maps its port through UPnP and looks for peers over DNS-SD: a test that runs it
// takes this as its first step, and the rest of the test runs in a network of its own (without a
// DNS-SD service), so that no gateway search or service browse goes out on the host's network.
#include "Downloader/Glue/TestNetworks.h"

#define ENTER_LOCAL_NETWORK()                      \
    bool inside = false;                           \
    TestSupport::EnterLocalNetwork(false, inside); \
    if (!inside)                                   \
    return
