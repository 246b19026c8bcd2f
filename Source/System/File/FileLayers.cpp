// The null layer and the throttle layer.
#include <atomic>

#include "System/File/File.h"
#include "System/Module/Using.h"
#include "System/Thread/Thread.h"

namespace File {
namespace {

bool Fails(Layer*, OpParams*) {
    return false;
}

bool Succeeds(Layer*, OpParams*) {
    return true;
}

bool Forward(Layer* layer, OpParams* params) {
    Layer* below = layer->below;
    if (!below || !below->ops[params->op])
        return false;
    return below->ops[params->op](below, params);
}

// ---- The throttle: reads average at most 56,888 bytes per second, with bursts of up to one
// second of saved credit. The debt is one process-wide nanosecond count, not synchronised.

constexpr double kBytesPerSecond = 56888.0;
constexpr int64_t kMaxCredit = 1000000000;
constexpr int64_t kCarriedDebt = 10000000;

int64_t g_debt = 0;
std::atomic<Time::Timestamp (*)()> g_now{nullptr};
std::atomic<void (*)(uint32_t)> g_sleep{nullptr};

Time::Timestamp Now() {
    Time::Timestamp (*now)() = g_now.load();
    return now ? now() : Time::Now();
}

void SleepFor(uint32_t milliseconds) {
    void (*sleep)(uint32_t) = g_sleep.load();
    if (sleep)
        sleep(milliseconds);
    else
        Thread::Sleep(milliseconds);
}

void Limit(uint32_t bytes, int64_t elapsed) {
    g_debt += static_cast<int64_t>(bytes * 1000000000.0 / kBytesPerSecond) - elapsed;
    if (g_debt < -kMaxCredit) {
        g_debt = -kMaxCredit;
        return;
    }
    if (g_debt > kCarriedDebt) {
        const int64_t milliseconds = g_debt / 1000000;
        SleepFor(static_cast<uint32_t>(milliseconds));
        g_debt -= milliseconds * 1000000;
    }
}

bool ThrottledRead(Layer* layer, OpParams* params) {
    const Time::Timestamp before = Now();
    const bool result = Forward(layer, params);
    const Time::Timestamp after = Now();
    Limit(params->count, after - before);
    return result;
}

const Layer kNullLayer = {
    &kNullLayer,
    nullptr,
    {Fails, Fails, Fails, Fails, Fails, Fails, Fails, Fails, Fails, Fails, Fails, Fails, Fails, Fails,   Fails,
     Fails, Fails, Fails, Fails, Fails, Fails, Fails, Fails, Fails, Fails, Fails, Fails, Fails, Succeeds},
};

bool ThrottleShutdown(Layer* layer, OpParams* params) {
    Forward(layer, params);
    return true;
}

const Layer kThrottleLayer = {
    &kThrottleLayer,
    nullptr,
    {Forward, Forward, Forward, Forward, Forward, Forward, Forward, Forward, Forward,         Forward,
     Forward, Forward, Forward, Forward, Forward, Forward, Forward, Forward, ThrottledRead,   ThrottledRead,
     Forward, Forward, Forward, Forward, Forward, Forward, Forward, Forward, ThrottleShutdown},
};

// The null layer, beneath every file stack, keeps the file module up as long as a stack exists.
Using::ModuleUse g_fileUse("Halvorix::File");

}  // namespace

const Layer& NullLayerTemplate() {
    return kNullLayer;
}

const Layer& ThrottleLayerTemplate() {
    return kThrottleLayer;
}

void SetThrottleClock(Time::Timestamp (*now)(), void (*sleep)(uint32_t milliseconds)) {
    g_now.store(now);
    g_sleep.store(sleep);
    g_debt = 0;
}

}  // namespace File
