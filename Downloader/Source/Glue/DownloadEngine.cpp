/*
 * Keeps one process-wide engine factory in an atomic, so setting it and creating engines may
 * happen on different threads; until one is set, creation yields null.
 */
#include "Glue/DownloadEngine.h"

namespace {

std::atomic<DownloadEngineFactory> g_factory{nullptr};

}  // namespace

void SetDownloadEngineFactory(DownloadEngineFactory factory) {
    g_factory = factory;
}

DownloadEngine* CreateDownloadEngine(const EngineCallbacks& callbacks, uint32_t downloadMode, CReportParameter* report,
                                     void* session) {
    const DownloadEngineFactory factory = g_factory.load();
    return factory ? factory(callbacks, downloadMode, report, session) : nullptr;
}
