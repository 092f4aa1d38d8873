// Command queues, command buffers, encoders and the executor that runs them.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/metal/src/capture.h"
#include "platform/metal/src/device.h"
#include "platform/metal/src/worker_pool.h"

namespace platform::metal {

namespace {
// Pause iterations before a spinning thread goes to sleep, used both by an idle executor and by
// wait_until_completed.
constexpr int kSpinIterations = 1 << 12;
// Pause iterations an executor spins for the commit of a command buffer being recorded (about half
// a millisecond: a text pass's host work until its first commit).
constexpr int kExpectSpinIterations = 1 << 14;
// A waiter of a command buffer expected to run long sleeps until this long before its expected end,
// then spins for the end for at most kEndSpinNs, so that its wake-up is not paid after the end.
constexpr uint64_t kWakeEarlyNs = 300'000;
constexpr uint64_t kEndSpinNs = 2'000'000;

// Rounds v up to a multiple of a, which must not be zero. For example, v = 100 and a = 64 give 163
// / 64 * 64 = 128; 0 stays 0.
size_t align_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

// hardware_concurrency may return 0 when the count is unknown, so the result is raised to at least
// 1.
unsigned hardware_threads() {
  static const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  return n;
}

uint64_t steady_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}
std::atomic<ExecutionObserver> g_observer{nullptr};
std::atomic<void*> g_observer_context{nullptr};
}  // namespace

// The observer is stored last with release order, so an executor that loads it with acquire also
// sees the context stored before it. While the null is in place, newly started dispatches run
// unobserved.
void set_execution_observer(ExecutionObserver observer, void* context) {
  g_observer.store(nullptr, std::memory_order_release);
  g_observer_context.store(context, std::memory_order_release);
  g_observer.store(observer, std::memory_order_release);
}

namespace detail {

// One recorded dispatch. The pipeline pointer does not own; the command buffer's retained list
// keeps the pipeline alive. The bindings are a slice of the command buffer's shared binding
// vector, held as start and count because that vector may reallocate while recording goes on.
struct Dispatch {
  const ComputePipelineState* pipeline = nullptr;
  uint3 grid;
  uint3 threads;
  size_t threadgroup_memory[kMaxThreadgroupMemoryBindings] = {};
  size_t first_binding = 0;
  uint32_t binding_count = 0;
};

// A copy or, with fill set, a fill that uses only the destination, size and value. The buffers are
// kept alive by the retained list.
struct Copy {
  Buffer* source = nullptr;
  uint64_t source_offset = 0;
  Buffer* destination = nullptr;
  uint64_t destination_offset = 0;
  uint64_t size = 0;
  bool fill = false;
  uint8_t value = 0;
};

// One pass or event operation. A compute pass uses the dispatches, a blit pass the copies, and a
// signal or wait the event and value. The event is owned here and not in the retained list, so it
// lives as long as the command buffer.
struct Command {
  enum class Kind { kCompute, kBlit, kSignal, kWait } kind = Kind::kCompute;
  std::string label;
  std::vector<Dispatch> dispatches;
  std::vector<Copy> copies;
  std::shared_ptr<SharedEvent> event;
  uint64_t value = 0;
};

// State shared by the recording thread, the executor and the waiters. Plain fields are written
// while recording and then read by the executor after the commit, so they must not change once the
// buffer is submitted.
struct CommandBufferCore {
  std::atomic<int> status{static_cast<int>(CommandBufferStatus::kNotEnqueued)};
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Error> error;  // guarded by mutex
  std::atomic<bool> finished{false};  // set after the handlers ran and retained objects were released
  uint64_t committed_ns = 0;
  size_t dispatch_count = 0;             // of all its compute passes, set at commit
  std::atomic<uint64_t> begin_ns{0};     // when the executor started it
  std::string label;
  bool encoder_open = false;
  // A deque, because an encoder keeps a pointer to its pass and appending to a deque does not move
  // existing elements.
  std::deque<Command> commands;
  std::vector<BindingSlot> bindings;
  std::deque<std::vector<std::byte>> bytes;
  std::vector<std::shared_ptr<const void>> retained;
  std::vector<std::function<void(CommandBuffer&)>> handlers;
  std::vector<Dispatch> spare_dispatches;  // recycled storage for the first compute pass
};

// The vectors of a finished command buffer, kept by its queue for the next ones: a pass of hundreds
// of dispatches otherwise allocates (and faults in) its storage, regrows and copies it as it is
// encoded, and frees it again every time. Kept empty, with their capacity.
struct CoreStorage {
  std::vector<Dispatch> dispatches;
  std::vector<BindingSlot> bindings;
  std::vector<std::shared_ptr<const void>> retained;
};

// Runs the committed command buffers of one queue, in order, on its own thread.
struct QueueExecutor {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<CommandBuffer>> pending;
  // Mirrors the number of pending buffers, so that the executor can spin on it without taking the
  // mutex.
  std::atomic<uint32_t> queued{0};
  std::atomic<bool> expecting{false};  // a command buffer is being recorded for this queue
  // Guarded by mutex, like closed. submit and expect notify only when it is set, which saves the
  // wake call while the executor is running or spinning.
  bool sleeping = false;
  bool closed = false;
  std::thread thread;
  std::string label;  // guarded by mutex
  // Storage of destroyed command buffers, taken by new ones (last in, first out).
  static constexpr size_t kSpareStorage = 4;
  std::mutex spare_mutex;
  std::vector<CoreStorage> spare;

  CoreStorage take_storage() {
    std::lock_guard lock(spare_mutex);
    if (spare.empty()) return {};
    CoreStorage s = std::move(spare.back());
    spare.pop_back();
    return s;
  }
  void keep_storage(CoreStorage s) {
    std::lock_guard lock(spare_mutex);
    // Storage beyond the limit is simply freed when s goes out of scope.
    if (spare.size() < kSpareStorage) spare.push_back(std::move(s));
  }

  // Busy accounting: nanoseconds spent running command buffers (event waits excluded), and the
  // start of the running stretch (0 while idle).
  mutable std::mutex busy_mutex;
  uint64_t busy_ns = 0;
  uint64_t busy_since = 0;

  // How long the last command buffers of a few dispatch counts ran: a waiter's guess of when the
  // next one of the same count ends.
  static constexpr int kRunTimes = 8;
  struct RunTime {
    size_t dispatches = 0;
    uint64_t ns = 0;
  };
  std::mutex run_time_mutex;
  RunTime run_times[kRunTimes];
  unsigned next_run_time = 0;

  // Replaces the time stored for this dispatch count, or else overwrites the slots in turn. With
  // eight slots filled, a ninth distinct count evicts the one stored first.
  void note_run_time(size_t dispatches, uint64_t ns) {
    std::lock_guard lock(run_time_mutex);
    for (RunTime& r : run_times)
      if (r.dispatches == dispatches) {
        r.ns = ns;
        return;
      }
    run_times[next_run_time++ % kRunTimes] = {dispatches, ns};
  }
  uint64_t expected_run_time(size_t dispatches) {
    std::lock_guard lock(run_time_mutex);
    for (const RunTime& r : run_times)
      if (r.dispatches == dispatches) return r.ns;
    // Zero means no guess. A count of 0 also ends up here or on an unused slot, whose time is 0 as
    // well, since execute records only nonzero counts.
    return 0;
  }

  void begin_busy() {
    std::lock_guard lock(busy_mutex);
    busy_since = steady_ns();
  }
  void end_busy() {
    std::lock_guard lock(busy_mutex);
    busy_ns += steady_ns() - busy_since;
    busy_since = 0;
  }
  // Adds the stretch still running to the finished ones, so a sample taken during a long command
  // buffer is current. With 5 ms finished and a stretch begun 1 ms ago it reports 6 ms.
  QueueBusySample busy_sample() const {
    std::lock_guard lock(busy_mutex);
    const uint64_t now = steady_ns();
    return {busy_ns + (busy_since ? now - busy_since : 0), now};
  }

  void submit(const std::shared_ptr<QueueExecutor>& self, std::shared_ptr<CommandBuffer> cb) {
    bool notify = false;
    {
      std::lock_guard lock(mutex);
      // The thread starts with the first commit, so a queue that never commits has none. The
      // lambda holds a reference to the executor, which keeps it alive until loop returns, even
      // after the queue is gone.
      if (!thread.joinable()) thread = std::thread([self] { self->loop(); });
      pending.push_back(std::move(cb));
      queued.fetch_add(1, std::memory_order_release);
      notify = sleeping;
    }
    if (notify) wake.notify_one();
  }

  // A command buffer of this queue is being recorded: a sleeping executor wakes now and spins for
  // its commit, and wakes the pool, instead of paying both wake-ups after the commit.
  void expect() {
    // Only the call that raises the flag goes on to wake the executor; further calls return at
    // once until the executor clears it.
    if (expecting.exchange(true, std::memory_order_acq_rel)) return;
    bool notify = false;
    {
      // The flag is raised before this lock is taken. The executor either sees it when it tests
      // its wait condition, or is already waiting with sleeping set and gets the notification, so
      // the wake-up is not lost.
      std::lock_guard lock(mutex);
      notify = sleeping;
    }
    if (notify) wake.notify_one();
  }

  static void nothing(void*, uint64_t, uint64_t) {}

  // Lets the loop finish and ends the thread. The loop returns only once nothing is pending.
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    wake.notify_one();
    if (!thread.joinable()) return;
    // The last reference to the queue can be dropped on the executor's own thread, when it
    // destroys a finished command buffer. A thread cannot join itself, so it is detached and
    // leaves the loop on its next pass.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

  void loop() {
    int spin = kSpinIterations;
    for (;;) {
      // Waits without the mutex first, so that a commit soon after the previous one avoids the
      // cost of sleeping and waking.
      for (int i = 0; i < spin && queued.load(std::memory_order_acquire) == 0; ++i) _mm_pause();
      spin = kSpinIterations;
      std::shared_ptr<CommandBuffer> cb;
      {
        std::unique_lock lock(mutex);
        sleeping = true;
        // The condition is tested under the mutex before sleeping, so work queued since the spin
        // ended is picked up without waiting for a notification.
        wake.wait(lock, [&] { return !pending.empty() || closed || expecting.load(std::memory_order_acquire); });
        sleeping = false;
        if (pending.empty() && closed) return;
        if (pending.empty()) {
          // Woken by the hint alone. The flag is cleared here, because leaving it set would make
          // the next wait return at once.
          expecting.store(false, std::memory_order_relaxed);
          lock.unlock();
          // The pool's threads wake with an empty job and spin for the first dispatch, unless they
          // take every hardware thread (their spinning would then slow the encoding).
          WorkerPool& pool = WorkerPool::instance();
          if (pool.worker_count() > 1 && pool.worker_count() < hardware_threads())
            pool.parallel_for(pool.worker_count(), 1, &nothing, nullptr);
          spin = kExpectSpinIterations;
          // Goes back to the spin with the longer limit; the limit then returns to the normal one,
          // so a recording that takes longer lets the executor sleep.
          continue;
        }
        cb = std::move(pending.front());
        pending.pop_front();
        queued.fetch_sub(1, std::memory_order_relaxed);
      }
      // Clears the hint so that the next expect can raise it again.
      expecting.store(false, std::memory_order_relaxed);
      begin_busy();
      execute(*cb, *this);
      end_busy();
    }
  }

  static void execute(CommandBuffer& cb, QueueExecutor& executor);
};

namespace {

// Threadgroup memory of the calling worker, 64-byte aligned, grown on demand.
struct Scratch {
  std::byte* data = nullptr;
  size_t capacity = 0;
  ~Scratch() { std::free(data); }
  // Returns at least n bytes, or possibly null when n is 0 and nothing was allocated yet. Growing
  // frees the old block without copying, so earlier contents and pointers are lost. aligned_alloc
  // wants a size that is a multiple of the alignment: at 64 bytes, a request for 5000 allocates
  // 5056.
  std::byte* get(size_t n) {
    if (n > capacity) {
      std::free(data);
      capacity = align_up(std::max<size_t>(n, 4096), kThreadgroupMemoryAlignment);
      data = static_cast<std::byte*>(std::aligned_alloc(kThreadgroupMemoryAlignment, capacity));
      if (!data) panic("threadgroup memory allocation failed");
    }
    return data;
  }
};
thread_local Scratch t_scratch;

// What all work items of one dispatch share. It lives on the executor's stack in run_dispatch, so
// the workers must be done with it before that function returns.
struct DispatchRun {
  const KernelArgs* args;
  const KernelEntry* entry;
  const char* name;
  size_t tg_offsets[kMaxThreadgroupMemoryBindings];
  size_t tg_lengths[kMaxThreadgroupMemoryBindings];
  size_t tg_total;
  bool split = false;    // units are slices of threadgroups (KernelEntry::split)
  bool combine = false;  // the combine step of a split reduction over whole threadgroups
  BufferView split_scratch;
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::string message;

  // Keeps the first failure and ignores later ones. The prefix makes the message non-empty even
  // when the exception's text is empty, which matters because an empty message means success.
  void fail(uint64_t linear, const char* what) {
    std::lock_guard lock(mutex);
    if (!message.empty()) return;
    const uint3 p = threadgroup_position(linear, args->threadgroups_per_grid);
    message = std::string("kernel ") + name + " threadgroup (" + std::to_string(p.x) + "," + std::to_string(p.y) +
              "," + std::to_string(p.z) + "): " + what;
    failed.store(true, std::memory_order_relaxed);
  }

  // Runs units begin to end, exclusive, on one worker. A unit is a threadgroup, or a slice of one
  // in split mode. Exceptions are turned into a failure here, so none reaches the pool.
  static void chunk(void* context, uint64_t begin, uint64_t end) {
    auto& run = *static_cast<DispatchRun*>(context);
    // Only skips work that is no longer needed; chunks already running finish normally, so relaxed
    // order is enough.
    if (run.failed.load(std::memory_order_relaxed)) return;
    std::byte* memory = run.tg_total ? t_scratch.get(run.tg_total) : nullptr;
    ThreadgroupContext tg;
    for (uint32_t i = 0; i < kMaxThreadgroupMemoryBindings; ++i)
      if (run.tg_lengths[i]) tg.threadgroup_memory[i] = {memory + run.tg_offsets[i], run.tg_lengths[i]};
    tg.split_scratch = run.split_scratch;
    uint64_t current = begin;
    try {
      if (run.combine) {
        run.poison(memory);
        tg.position = threadgroup_position(begin, run.args->threadgroups_per_grid);
        run.entry->combine(*run.args, tg, begin, end);
      } else if (run.split) {
        run.poison(memory);
        // Maps a slice to its threadgroup: with four parts, slice 10 belongs to threadgroup 2. A
        // chunk may cross into further threadgroups, and the position describes only the first.
        current = begin / run.entry->split_parts;
        tg.position = threadgroup_position(current, run.args->threadgroups_per_grid);
        run.entry->split(*run.args, tg, begin, end);
      } else if (run.entry->range) {
        run.poison(memory);
        tg.position = threadgroup_position(begin, run.args->threadgroups_per_grid);
        run.entry->range(*run.args, tg, begin, end);
      } else {
        // The plain entry runs one threadgroup per call, so current names the exact one that
        // threw. In the other modes a failure is reported at the first threadgroup of the chunk.
        for (; current < end; ++current) {
          run.poison(memory);
          tg.position = threadgroup_position(current, run.args->threadgroups_per_grid);
          run.entry->fn(*run.args, tg);
        }
      }
    } catch (const std::exception& e) {
      run.fail(current, e.what());
    } catch (...) {
      run.fail(current, "unknown exception");
    }
  }

  // Fills threadgroup memory with 0xff in checked builds, which reads as NaN in floats, so that a
  // kernel relying on leftover contents shows up. Otherwise it does nothing and the memory holds
  // whatever an earlier run left.
  void poison([[maybe_unused]] std::byte* memory) const {
#ifdef ZOV_CHECKED_ACCESS
    if (tg_total) std::memset(memory, 0xff, tg_total);
#endif
  }
};

// Small grids: a dispatch handed to the pool costs some microseconds of waking, claiming and
// joining before and after its work, so a grid whose whole work takes less than that runs on the
// executor alone. Whether it does is measured per pipeline and (grid, threads): the first dispatch
// of a small grid runs alone and records its time; later ones run alone while that time stays
// under kInlineBelowNs, and a grid found slower is tried alone again every kReprobeEvery dispatches
// unless it took more than four times the limit. Results do not depend on where a dispatch runs.
constexpr uint64_t kProbeThreadgroups = 64;
constexpr uint64_t kInlineBelowNs = 2500;
constexpr uint64_t kReprobeEvery = 256;

struct InlineChoice {
  InlineCosts::Entry* entry = nullptr;  // the grid's record, when it is to be measured
  bool inline_run = false;
};

// Decides whether a grid runs on the executor alone. A returned entry tells the caller where to
// store the measured time; an empty result sends the grid to the pool.
InlineChoice choose_inline(const ComputePipelineState& pipeline, uint64_t total, uint32_t threads) {
  if (total > kProbeThreadgroups) return {};
  // Packs both counts into one word, and the top bit keeps it from being zero. 8 threadgroups of
  // 64 threads give 0x8000000000080040.
  const uint64_t key = total << 16 | threads | uint64_t{1} << 63;
  InlineCosts& costs = pipeline.inline_costs();
  InlineCosts::Entry* found = nullptr;
  for (InlineCosts::Entry& e : costs.entries)
    if (e.key.load(std::memory_order_relaxed) == key) found = &e;
  if (!found) {
    // A new grid takes the next entry in turn.
    InlineCosts::Entry& e = costs.entries[costs.next.fetch_add(1, std::memory_order_relaxed) % InlineCosts::kEntries];
    // Taking over an entry forgets the previous grid, which counts as new if it returns.
    e.key.store(key, std::memory_order_relaxed);
    e.calls.store(0, std::memory_order_relaxed);
    return {&e, true};
  }
  InlineCosts::Entry& e = *found;
  const uint64_t ns = e.ns.load(std::memory_order_relaxed);
  if (ns < kInlineBelowNs) return {&e, true};
  const uint64_t calls = e.calls.fetch_add(1, std::memory_order_relaxed) + 1;
  // A grid measured at 4000 ns goes to the pool for 255 calls and is timed alone again on the
  // 256th. One at 10000 ns or more stays with the pool for as long as it keeps its entry.
  if (ns < 4 * kInlineBelowNs && calls % kReprobeEvery == 0) return {&e, true};
  return {};
}

// Runs one dispatch; returns the failure message or an empty string. `chunks` receives the number
// of work items handed out (1 when it ran on the calling thread alone).
std::string run_dispatch(const CommandBufferCore& core, const Dispatch& d, uint64_t& chunks) {
  // Turns recorded slots into the views a kernel sees. A slot with neither bytes nor a buffer
  // keeps its default view.
  KernelArgs args;
  for (uint32_t i = 0; i < d.binding_count; ++i) {
    const BindingSlot& s = core.bindings[d.first_binding + i];
    if (s.bytes >= 0) {
      auto& copy = core.bytes[static_cast<size_t>(s.bytes)];
      args.buffers[i] = {const_cast<std::byte*>(copy.data()), copy.size()};
    } else if (s.buffer) {
      // The view starts at the offset and covers the rest of the buffer. set_buffer has checked
      // that the offset is at most the length, so the subtraction cannot wrap.
      args.buffers[i] = {static_cast<std::byte*>(s.buffer->contents()) + s.offset, s.buffer->length() - s.offset};
    }
  }
  args.threadgroups_per_grid = d.grid;
  args.threads_per_threadgroup = d.threads;
  static std::atomic<uint64_t> dispatches{0};
  // Numbers dispatches from 1 across all queues of the process.
  args.dispatch = dispatches.fetch_add(1, std::memory_order_relaxed) + 1;

  const KernelEntry& entry = d.pipeline->entry();
  // A mismatch is returned as a failure of the command buffer, before any threadgroup has run.
  if (std::string why = launch_shape_mismatch(entry.shape, d.threads, d.threadgroup_memory); !why.empty())
    return std::string("kernel ") + entry.name + " launch shape: " + why;

  DispatchRun run;
  run.args = &args;
  run.entry = &entry;
  run.name = run.entry->name;
  // Lays the threadgroup memory blocks out one after another, each starting aligned. At 64 bytes,
  // lengths 100 and 32 get offsets 0 and 128, and the total is 192.
  size_t offset = 0;
  for (uint32_t i = 0; i < kMaxThreadgroupMemoryBindings; ++i) {
    run.tg_offsets[i] = offset;
    run.tg_lengths[i] = d.threadgroup_memory[i];
    offset += align_up(d.threadgroup_memory[i], kThreadgroupMemoryAlignment);
  }
  run.tg_total = offset;

  const uint64_t total = static_cast<uint64_t>(d.grid.x) * d.grid.y * d.grid.z;
  WorkerPool& pool = WorkerPool::instance();
  const unsigned workers = pool.worker_count();
  chunks = 1;
  // A single threadgroup is left out of the measurement, so that a kernel with a split entry can
  // still spread it over the workers below.
  if (workers > 1 && total > 1 && testing::small_grids_alone()) {
    const InlineChoice alone = choose_inline(*d.pipeline, total, d.threads.x * d.threads.y * d.threads.z);
    if (alone.inline_run) {
      const uint64_t t0 = steady_ns();
      DispatchRun::chunk(&run, 0, total);
      alone.entry->ns.store(steady_ns() - t0, std::memory_order_relaxed);
      return run.message;
    }
  }
  // A grid of fewer threadgroups than a few per worker leaves workers idle for the last round;
  // a kernel with a split entry then runs in slices of its threadgroups instead.
  constexpr uint64_t kSplitBelowPerWorker = 4;
  // With 8 workers the limit is 32 threadgroups: a grid of 20 whose kernel has 4 parts becomes 80
  // units.
  uint64_t units = total;
  if (workers > 1 && entry.split && entry.split_parts > 1 && total < kSplitBelowPerWorker * workers &&
      (!entry.combine || entry.split_scratch != 0)) {
    run.split = true;
    units = total * entry.split_parts;
  }
  // A split reduction's slices leave their partial results in a scratch of the executor's.
  thread_local std::vector<std::byte> split_scratch;
  if (run.split && entry.combine) {
    // One partial result per slice. The vector only grows and is not cleared between dispatches,
    // so a slice finds old bytes in its place and has to write its result before the combine step
    // reads it.
    const size_t bytes = static_cast<size_t>(units) * entry.split_scratch;
    if (split_scratch.size() < bytes) split_scratch.resize(bytes);
    run.split_scratch = {split_scratch.data(), bytes};
  }
  // Pieces of at least a sixteenth of a worker's share: few enough that a range entry's set-up
  // per call stays small, fine enough at the end of each share to even out the workers.
  const auto run_units = [&](uint64_t n) {
    // Nothing to share out, so the pool's hand-over is skipped and the work counts as one item.
    if (n == 1 || workers == 1) {
      DispatchRun::chunk(&run, 0, n);
      return uint64_t{1};
    }
    // For 1000 units and 8 workers the piece is 1000 / 128 = 7 units; fewer than 128 units give
    // pieces of 1.
    return pool.parallel_for(n, std::max<uint64_t>(1, n / (static_cast<uint64_t>(workers) * 16)), &DispatchRun::chunk,
                             &run);
  };
  chunks = run_units(units);
  // The combine step reads the partial results, so it runs as a second round after the slices are
  // done, over whole threadgroups. After a failure some partials may be missing, and it is
  // skipped.
  if (run.split && entry.combine && !run.failed.load(std::memory_order_relaxed)) {
    run.combine = true;
    chunks += run_units(total);
  }
  return run.message;
}

void run_copy(const Copy& c) {
  auto* dst = static_cast<std::byte*>(c.destination->contents()) + c.destination_offset;
  if (c.fill) {
    std::memset(dst, c.value, c.size);
  } else {
    // memmove, since source and destination may be overlapping ranges of the same buffer. The
    // ranges were checked when the copy was encoded.
    std::memmove(dst, static_cast<const std::byte*>(c.source->contents()) + c.source_offset, c.size);
  }
}

// Runs on the committing thread and copies labels and numbers, so the description does not depend
// on the buffers staying alive.
CapturedCommandBuffer describe(const CommandBuffer& cb, const CommandBufferCore& core) {
  CapturedCommandBuffer out;
  out.queue_label = cb.command_queue().label();
  out.label = core.label;
  for (const Command& c : core.commands) {
    CapturedPass& pass = out.passes.emplace_back();
    pass.label = c.label;
    switch (c.kind) {
      case Command::Kind::kCompute:
        pass.kind = CapturedPass::Kind::kCompute;
        for (const Dispatch& d : c.dispatches) {
          CapturedCommand& cc = pass.commands.emplace_back();
          cc.kind = CapturedCommand::Kind::kDispatch;
          cc.function = d.pipeline->function_name();
          cc.grid[0] = d.grid.x, cc.grid[1] = d.grid.y, cc.grid[2] = d.grid.z;
          cc.threadgroup[0] = d.threads.x, cc.threadgroup[1] = d.threads.y, cc.threadgroup[2] = d.threads.z;
          cc.threadgroup_memory.assign(std::begin(d.threadgroup_memory), std::end(d.threadgroup_memory));
          for (uint32_t i = 0; i < d.binding_count; ++i) {
            const BindingSlot& s = core.bindings[d.first_binding + i];
            // Unbound slots are skipped, so the recorded index can jump. The length stored for a
            // buffer is its whole length, not what remains after the offset as in the kernel's
            // view.
            if (s.bytes >= 0) {
              cc.bindings.push_back({i, "", core.bytes[static_cast<size_t>(s.bytes)].size(), 0, true});
            } else if (s.buffer) {
              cc.bindings.push_back({i, s.buffer->label(), s.buffer->length(), s.offset, false});
            }
          }
        }
        break;
      case Command::Kind::kBlit:
        pass.kind = CapturedPass::Kind::kBlit;
        for (const Copy& cp : c.copies) {
          CapturedCommand& cc = pass.commands.emplace_back();
          cc.kind = cp.fill ? CapturedCommand::Kind::kFill : CapturedCommand::Kind::kCopy;
          if (cp.source) cc.source_label = cp.source->label();
          cc.destination_label = cp.destination->label();
          cc.source_offset = cp.source_offset;
          cc.destination_offset = cp.destination_offset;
          cc.size = cp.size;
          cc.value = cp.value;
        }
        break;
      case Command::Kind::kSignal:
      case Command::Kind::kWait: {
        pass.kind = CapturedPass::Kind::kEvent;
        CapturedCommand& cc = pass.commands.emplace_back();
        cc.kind = c.kind == Command::Kind::kSignal ? CapturedCommand::Kind::kSignalEvent
                                                   : CapturedCommand::Kind::kWaitEvent;
        cc.event_label = c.event->label();
        cc.value = c.value;
        break;
      }
    }
  }
  return out;
}

}  // namespace

// Runs the commands in order on the executor's thread, then publishes the result in a fixed order:
// error and status, completed handlers, release of retained objects, and finally the finished flag
// that waiters look at.
void QueueExecutor::execute(CommandBuffer& cb, QueueExecutor& executor) {
  CommandBufferCore& core = *cb.core_;
  core.status.store(static_cast<int>(CommandBufferStatus::kScheduled), std::memory_order_release);
  const uint64_t started_ns = steady_ns();
  core.begin_ns.store(started_ns, std::memory_order_relaxed);
  std::string failure;
  for (const Command& c : core.commands) {
    switch (c.kind) {
      case Command::Kind::kCompute:
        for (const Dispatch& d : c.dispatches) {
          // After the first failure the remaining dispatches are skipped, in this pass and in
          // later ones, and so are blits.
          if (!failure.empty()) break;
          // Loaded once per dispatch, so that the start and end times are either both taken or
          // both left out, even if the observer changes meanwhile.
          const ExecutionObserver observer = g_observer.load(std::memory_order_acquire);
          ExecutionInterval interval;
          if (observer) interval.begin_ns = steady_ns();
          failure = run_dispatch(core, d, interval.chunks);
          if (observer) {
            interval.end_ns = steady_ns();
            interval.name = d.pipeline->entry().name;
            interval.threadgroups = static_cast<uint64_t>(d.grid.x) * d.grid.y * d.grid.z;
            observer(g_observer_context.load(std::memory_order_acquire), interval);
          }
        }
        break;
      case Command::Kind::kBlit:
        if (failure.empty()) {
          const ExecutionObserver observer = g_observer.load(std::memory_order_acquire);
          ExecutionInterval interval{ExecutionInterval::Kind::kBlit, c.label.c_str()};
          if (observer) interval.begin_ns = steady_ns();
          for (const Copy& cp : c.copies) run_copy(cp);
          if (observer) {
            interval.end_ns = steady_ns();
            interval.chunks = 1;
            observer(g_observer_context.load(std::memory_order_acquire), interval);
          }
        }
        break;
      case Command::Kind::kSignal:
        // Signals still happen after a failure, so that waiting queues do not hang.
        c.event->set_signaled_value(c.value);
        break;
      case Command::Kind::kWait:
        // Blocks this thread, and with it every later command buffer of the queue, until the value
        // is reached. An event already there costs no wait and leaves the busy stretch unbroken.
        if (c.event->signaled_value() < c.value) {
          executor.end_busy();  // a queue held by an event is idle
          c.event->wait_until_signaled_value(c.value);
          executor.begin_busy();
        }
        break;
    }
  }
  // Reported after a failure too. The end time is taken before the completed handlers run, so
  // their time is not included.
  if (const ExecutionObserver observer = g_observer.load(std::memory_order_acquire)) {
    ExecutionInterval interval{ExecutionInterval::Kind::kCommandBuffer, core.label.c_str()};
    interval.committed_ns = core.committed_ns;
    interval.begin_ns = started_ns;
    interval.end_ns = steady_ns();
    observer(g_observer_context.load(std::memory_order_acquire), interval);
  }
  // Failed runs are left out because they stop early and would make the guess too short. Event
  // waits are included, since a waiter has to sit through them as well.
  if (failure.empty() && core.dispatch_count != 0) executor.note_run_time(core.dispatch_count, steady_ns() - started_ns);
  if (!failure.empty()) {
    std::fprintf(stderr, "platform::metal: command buffer '%s' failed: %s\n", core.label.c_str(), failure.c_str());
  }
  // Completed handlers see the final status and error.
  {
    // The error is set before the status, so a reader that sees kError and then asks for the error
    // finds it.
    std::lock_guard lock(core.mutex);
    if (!failure.empty()) core.error = Error{ErrorCode::kKernelFault, failure};
    core.status.store(static_cast<int>(failure.empty() ? CommandBufferStatus::kCompleted : CommandBufferStatus::kError),
                      std::memory_order_release);
  }
  // Handlers run one after another on the executor's thread and hold up the queue meanwhile. A
  // handler must not wait for its own command buffer, because finished is set only after it
  // returns. Exceptions are caught, as one leaving this thread would end the process.
  for (auto& handler : core.handlers) {
    try {
      handler(cb);
    } catch (...) {
      std::fprintf(stderr, "platform::metal: a completed handler threw; ignored\n");
    }
  }
  // Release what the commands retained before the waiters resume.
  core.retained.clear();
  {
    // Setting the flag under the mutex closes the gap between a waiter testing it and going to
    // sleep; without the lock the notification could fall into that gap.
    std::lock_guard lock(core.mutex);
    core.finished.store(true, std::memory_order_release);
  }
  core.done.notify_all();
}

}  // namespace detail

const char* status_name(CommandBufferStatus status) {
  switch (status) {
    case CommandBufferStatus::kNotEnqueued: return "NotEnqueued";
    case CommandBufferStatus::kEnqueued: return "Enqueued";
    case CommandBufferStatus::kCommitted: return "Committed";
    case CommandBufferStatus::kScheduled: return "Scheduled";
    case CommandBufferStatus::kCompleted: return "Completed";
    case CommandBufferStatus::kError: return "Error";
  }
  return "?";
}

// ---- CommandQueue ----

CommandQueue::CommandQueue(std::shared_ptr<Device> device)
    : device_(std::move(device)), executor_(std::make_shared<detail::QueueExecutor>()) {}

// Each command buffer holds a reference to its queue, so this runs only when no buffer is pending
// or being recorded.
CommandQueue::~CommandQueue() { executor_->close(); }

std::shared_ptr<CommandBuffer> CommandQueue::command_buffer() {
  // Given before the buffer is even allocated, so the executor has as much time as possible to
  // wake.
  executor_->expect();
  return std::make_shared<CommandBuffer>(shared_from_this());
}

void CommandQueue::set_label(std::string label) {
  std::lock_guard lock(executor_->mutex);
  executor_->label = std::move(label);
}

std::string CommandQueue::label() const {
  std::lock_guard lock(executor_->mutex);
  return executor_->label;
}

QueueBusySample CommandQueue::busy_sample() const { return executor_->busy_sample(); }

// Both samples must come from the same queue, the earlier one first. With 3 ms more busy time over
// 10 ms the result is 0.3; samples without time between them give 0 instead of a division by zero.
double busy_fraction(const QueueBusySample& earlier, const QueueBusySample& later) {
  if (later.at_ns <= earlier.at_ns) return 0.0;
  const double busy = static_cast<double>(later.busy_ns - earlier.busy_ns);
  return std::clamp(busy / static_cast<double>(later.at_ns - earlier.at_ns), 0.0, 1.0);
}

// ---- CommandBuffer ----

CommandBuffer::CommandBuffer(std::shared_ptr<CommandQueue> queue)
    : queue_(std::move(queue)), core_(std::make_shared<detail::CommandBufferCore>()) {
  // Takes over the capacity of an earlier command buffer's vectors, or empty vectors when none are
  // spare.
  detail::CoreStorage storage = queue_->executor_->take_storage();
  core_->bindings = std::move(storage.bindings);
  core_->retained = std::move(storage.retained);
  core_->spare_dispatches = std::move(storage.dispatches);
}

CommandBuffer::~CommandBuffer() {
  // Only this object holds the core, and the executor holds this object while it runs it.
  detail::CoreStorage storage;
  // Drops the references of a buffer that was never committed; for one that ran, the executor has
  // already done so.
  core_->retained.clear();
  storage.retained = std::move(core_->retained);
  core_->bindings.clear();
  storage.bindings = std::move(core_->bindings);
  storage.dispatches = std::move(core_->spare_dispatches);
  // Only one dispatch vector is kept, the one with the largest capacity. With passes of capacity
  // 40 and 300, the second is handed on.
  for (detail::Command& c : core_->commands)
    if (c.dispatches.capacity() > storage.dispatches.capacity()) storage.dispatches = std::move(c.dispatches);
  // The old entries point at pipelines that may be gone by now; only the capacity is of use.
  storage.dispatches.clear();
  queue_->executor_->keep_storage(std::move(storage));
}

CommandBufferStatus CommandBuffer::status() const {
  return static_cast<CommandBufferStatus>(core_->status.load(std::memory_order_acquire));
}

std::optional<Error> CommandBuffer::error() const {
  std::lock_guard lock(core_->mutex);
  return core_->error;
}

// Takes no lock and the executor reads the label, so it has to be set before the commit.
void CommandBuffer::set_label(std::string label) { core_->label = std::move(label); }
std::string CommandBuffer::label() const { return core_->label; }

// Guards everything that changes the recording. commit passes through here too, so a second
// commit, or one with an encoder still open, panics.
void CommandBuffer::require_recording(const char* what) const {
  if (status() != CommandBufferStatus::kNotEnqueued)
    panic(std::string(what) + " on command buffer '" + core_->label + "' after commit");
  if (core_->encoder_open)
    panic(std::string(what) + " on command buffer '" + core_->label + "' while an encoder is open");
}

std::shared_ptr<ComputeCommandEncoder> CommandBuffer::compute_command_encoder() {
  require_recording("compute_command_encoder");
  return std::make_shared<ComputeCommandEncoder>(shared_from_this());
}

std::shared_ptr<BlitCommandEncoder> CommandBuffer::blit_command_encoder() {
  require_recording("blit_command_encoder");
  return std::make_shared<BlitCommandEncoder>(shared_from_this());
}

// The signal takes its place among the passes: it is sent after the work encoded before it has
// run.
void CommandBuffer::encode_signal_event(const std::shared_ptr<SharedEvent>& event, uint64_t value) {
  require_recording("encode_signal_event");
  if (!event) panic("encode_signal_event without an event");
  auto& c = core_->commands.emplace_back();
  c.kind = detail::Command::Kind::kSignal;
  c.event = event;
  c.value = value;
}

// The queue runs in order on one thread, so the value has to come from elsewhere or from earlier
// work. A signal encoded later on the same queue would not be reached.
void CommandBuffer::encode_wait_for_event(const std::shared_ptr<SharedEvent>& event, uint64_t value) {
  require_recording("encode_wait_for_event");
  if (!event) panic("encode_wait_for_event without an event");
  auto& c = core_->commands.emplace_back();
  c.kind = detail::Command::Kind::kWait;
  c.event = event;
  c.value = value;
}

void CommandBuffer::add_completed_handler(std::function<void(CommandBuffer&)> handler) {
  require_recording("add_completed_handler");
  core_->handlers.push_back(std::move(handler));
}

void CommandBuffer::commit() {
  require_recording("commit");
  CaptureManager& capture = CaptureManager::shared();
  // The description is built only when a capture wants it, and before the submit, after which the
  // executor may already be changing the command buffer's state.
  if (capture.captures(*queue_)) capture.record(detail::describe(*this, *core_));
  core_->committed_ns = steady_ns();
  for (const detail::Command& c : core_->commands) core_->dispatch_count += c.dispatches.size();
  // Has to precede the submit: stored afterwards, it could overwrite the kScheduled or kCompleted
  // set by the executor.
  core_->status.store(static_cast<int>(CommandBufferStatus::kCommitted), std::memory_order_release);
  queue_->executor_->submit(queue_->executor_, shared_from_this());
}

// Waits in stages: a short spin, then for long runs a timed sleep and a second spin, and last a
// plain wait. It returns once the handlers have run, which is later than the change of status.
void CommandBuffer::wait_until_completed() {
  if (status() == CommandBufferStatus::kNotEnqueued)
    panic("wait_until_completed on command buffer '" + core_->label + "' that was never committed");
  detail::CommandBufferCore& core = *core_;
  auto finished = [&] { return core.finished.load(std::memory_order_acquire); };
  for (int i = 0; i < kSpinIterations; ++i) {
    if (finished()) {
      // Synchronise with the executor's final writes (error, status) through the mutex.
      std::lock_guard lock(core.mutex);
      return;
    }
    _mm_pause();
  }
  // A command buffer of a dispatch count that ran here before is expected to take as long again:
  // sleep until shortly before that, then spin for its end. Only while a hardware thread is free
  // beside the pool's, which the spinning would otherwise take from a worker.
  const uint64_t expected = WorkerPool::instance().worker_count() < hardware_threads()
                                ? queue_->executor_->expected_run_time(core.dispatch_count)
                                : 0;
  std::unique_lock lock(core.mutex);
  // Below 600 microseconds the timed sleep would save too little, so such runs go straight to the
  // plain wait.
  if (expected > 2 * kWakeEarlyNs) {
    for (;;) {
      if (finished()) return;
      const uint64_t begin = core.begin_ns.load(std::memory_order_relaxed), now = steady_ns();
      // With an expected 2 ms the waiter wakes 1.7 ms after the start. If the run has not begun,
      // the time counts from now and is worked out again after waking; an earlier finish ends the
      // sleep through the notification.
      const uint64_t wake_at = (begin != 0 ? begin : now) + expected - kWakeEarlyNs;
      if (begin != 0 && now >= wake_at) break;
      core.done.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(wake_at)));
    }
    // The executor needs this mutex to set finished, so holding it while spinning would keep the
    // awaited end from coming.
    lock.unlock();
    for (const uint64_t until = steady_ns() + kEndSpinNs; !finished() && steady_ns() < until;) _mm_pause();
    lock.lock();
  }
  // Returns at once if the spin saw the end; otherwise sleeps for as long as it takes, for
  // instance when the run overran the guess.
  core.done.wait(lock, finished);
}

// Yields until the executor has picked the buffer up. A buffer that has already completed or
// failed also counts as scheduled.
void CommandBuffer::wait_until_scheduled() {
  if (status() == CommandBufferStatus::kNotEnqueued)
    panic("wait_until_scheduled on command buffer '" + core_->label + "' that was never committed");
  while (status() == CommandBufferStatus::kCommitted) std::this_thread::yield();
}

// ---- ComputeCommandEncoder ----

ComputeCommandEncoder::ComputeCommandEncoder(std::shared_ptr<CommandBuffer> command_buffer)
    : command_buffer_(std::move(command_buffer)) {
  auto& core = *command_buffer_->core_;
  pass_ = &core.commands.emplace_back();
  pass_->kind = detail::Command::Kind::kCompute;
  // Only the first compute pass gets the recycled storage; later ones receive the emptied vector
  // and grow their own.
  pass_->dispatches = std::move(core.spare_dispatches);
  core.encoder_open = true;
}

// An encoder dropped without end_encoding is closed here, as the command buffer would otherwise
// refuse to commit.
ComputeCommandEncoder::~ComputeCommandEncoder() {
  if (open_) end_encoding();
}

void ComputeCommandEncoder::require_open(const char* what) const {
  if (!open_) panic(std::string(what) + " on compute encoder '" + pass_->label + "' after end_encoding");
}

void ComputeCommandEncoder::set_label(std::string label) { pass_->label = std::move(label); }
const std::string& ComputeCommandEncoder::label() const { return pass_->label; }

void ComputeCommandEncoder::set_compute_pipeline_state(const std::shared_ptr<ComputePipelineState>& pipeline) {
  require_open("set_compute_pipeline_state");
  // Retained only when the pipeline changes, so hundreds of dispatches with the same one add a
  // single reference. A null pipeline is accepted here and refused at the next dispatch.
  if (pipeline && pipeline_ != pipeline) command_buffer_->core_->retained.push_back(pipeline);
  pipeline_ = pipeline;
}

void ComputeCommandEncoder::set_buffer(Buffer* buffer, uint64_t offset, uint32_t index) {
  require_open("set_buffer");
  if (index >= kMaxBufferBindings)
    panic("set_buffer index " + std::to_string(index) + " out of range (" + std::to_string(kMaxBufferBindings) + ")");
  // An offset equal to the length is allowed and gives the kernel an empty view.
  if (buffer && offset > buffer->length())
    panic("set_buffer offset " + std::to_string(offset) + " past the end of buffer '" + buffer->label() +
          "' of length " + std::to_string(buffer->length()));
  // Binding the same buffer again with another offset adds no reference. The slots belong to this
  // encoder, so a new encoder retains its buffers again.
  if (buffer && bindings_[index].buffer != buffer) command_buffer_->core_->retained.push_back(buffer->shared_from_this());
  // The -1 marks the slot as not holding inline bytes. A null buffer clears the slot.
  bindings_[index] = {buffer, buffer ? offset : 0, -1};
  // Only grows: binding index 5 alone gives a count of 6, and the slots below it are recorded as
  // empty.
  bound_count_ = std::max(bound_count_, index + 1);
}

void ComputeCommandEncoder::set_buffers(std::span<Buffer* const> buffers, std::span<const uint64_t> offsets,
                                        Range range) {
  // Both spans are indexed from 0 while the slots start at the range's location: location 2 and
  // length 3 put buffers 0 to 2 into slots 2 to 4.
  if (buffers.size() < range.length || offsets.size() < range.length)
    panic("set_buffers range longer than the buffers or offsets given");
  for (uint64_t i = 0; i < range.length; ++i)
    set_buffer(buffers[i], offsets[i], static_cast<uint32_t>(range.location + i));
}

void ComputeCommandEncoder::set_bytes(const void* bytes, size_t length, uint32_t index) {
  require_open("set_bytes");
  if (index >= kMaxBufferBindings) panic("set_bytes index " + std::to_string(index) + " out of range");
  auto& core = *command_buffer_->core_;
  // Copied at the call, so the caller may reuse its memory straight away. Each call makes a new
  // copy, which leaves the data of dispatches already recorded unchanged.
  auto& copy = core.bytes.emplace_back(length);
  if (length) std::memcpy(copy.data(), bytes, length);
  bindings_[index] = {nullptr, 0, static_cast<int32_t>(core.bytes.size() - 1)};
  bound_count_ = std::max(bound_count_, index + 1);
}

// The length stays in force for later dispatches of this encoder until it is set again. This
// checks one index; the sum is checked at dispatch.
void ComputeCommandEncoder::set_threadgroup_memory_length(size_t length, uint32_t index) {
  require_open("set_threadgroup_memory_length");
  if (index >= kMaxThreadgroupMemoryBindings)
    panic("set_threadgroup_memory_length index " + std::to_string(index) + " out of range");
  if (length > kMaxThreadgroupMemoryLength)
    panic("threadgroup memory length " + std::to_string(length) + " exceeds the device's " +
          std::to_string(kMaxThreadgroupMemoryLength));
  threadgroup_memory_[index] = length;
}

// Validates the request and records a snapshot of the encoder's state; nothing runs before the
// commit.
void ComputeCommandEncoder::dispatch_threadgroups(Size grid, Size threads) {
  require_open("dispatch_threadgroups");
  if (!pipeline_) panic("dispatch_threadgroups on compute encoder '" + pass_->label + "' without a pipeline");
  const uint64_t per_group = threads.width * threads.height * threads.depth;
  if (threads.width == 0 || threads.height == 0 || threads.depth == 0 ||
      per_group > pipeline_->max_total_threads_per_threadgroup())
    panic("dispatch of " + pipeline_->function_name() + ": " + std::to_string(per_group) +
          " threads per threadgroup, the pipeline allows 1 to " +
          std::to_string(pipeline_->max_total_threads_per_threadgroup()));
  // An empty grid records nothing, but comes after the checks above, so a missing pipeline or bad
  // thread count still panics.
  if (grid.width == 0 || grid.height == 0 || grid.depth == 0) return;
  constexpr uint64_t kMax = 0xffffffffull;
  if (grid.width > kMax || grid.height > kMax || grid.depth > kMax)
    panic("dispatch of " + pipeline_->function_name() + ": grid dimension beyond 32 bits");
  // Each length counts rounded up to 16 bytes: 100 and 20 make 112 + 32 = 144.
  size_t tg_total = 0;
  for (size_t len : threadgroup_memory_) tg_total += align_up(len, 16);
  if (tg_total > kMaxThreadgroupMemoryLength)
    panic("dispatch of " + pipeline_->function_name() + ": " + std::to_string(tg_total) +
          " bytes of threadgroup memory, the device has " + std::to_string(kMaxThreadgroupMemoryLength));
  auto& core = *command_buffer_->core_;
  detail::Dispatch& d = pass_->dispatches.emplace_back();
  d.pipeline = pipeline_.get();
  d.grid = {static_cast<uint32_t>(grid.width), static_cast<uint32_t>(grid.height), static_cast<uint32_t>(grid.depth)};
  d.threads = {static_cast<uint32_t>(threads.width), static_cast<uint32_t>(threads.height),
               static_cast<uint32_t>(threads.depth)};
  std::copy(std::begin(threadgroup_memory_), std::end(threadgroup_memory_), d.threadgroup_memory);
  // Bindings are copied for each dispatch, so that later set calls do not affect it. Three
  // dispatches with four slots each start at 0, 4 and 8 in a new command buffer.
  d.first_binding = core.bindings.size();
  d.binding_count = bound_count_;
  core.bindings.insert(core.bindings.end(), bindings_, bindings_ + bound_count_);
}

// Lets the command buffer open another encoder or be committed. A second call panics, which is why
// the destructor tests open_ first.
void ComputeCommandEncoder::end_encoding() {
  require_open("end_encoding");
  open_ = false;
  command_buffer_->core_->encoder_open = false;
}

// ---- BlitCommandEncoder ----

BlitCommandEncoder::BlitCommandEncoder(std::shared_ptr<CommandBuffer> command_buffer)
    : command_buffer_(std::move(command_buffer)) {
  // As with compute passes, the pointer to the new pass stays valid while further commands are
  // appended.
  auto& core = *command_buffer_->core_;
  pass_ = &core.commands.emplace_back();
  pass_->kind = detail::Command::Kind::kBlit;
  core.encoder_open = true;
}

BlitCommandEncoder::~BlitCommandEncoder() {
  if (open_) end_encoding();
}

void BlitCommandEncoder::require_open(const char* what) const {
  if (!open_) panic(std::string(what) + " on blit encoder '" + pass_->label + "' after end_encoding");
}

void BlitCommandEncoder::set_label(std::string label) { pass_->label = std::move(label); }
const std::string& BlitCommandEncoder::label() const { return pass_->label; }

namespace {
void check_range(const char* what, const Buffer* buffer, uint64_t offset, uint64_t size) {
  if (!buffer) panic(std::string(what) + " without a buffer");
  // Compares against the remaining length instead of adding offset and size, which could wrap.
  // With length 100, offset 60 and size 50, the test is 50 > 40 and panics; an empty range at the
  // very end passes.
  if (offset > buffer->length() || size > buffer->length() - offset)
    panic(std::string(what) + " range [" + std::to_string(offset) + ".." + std::to_string(offset + size) +
          ") past the end of buffer '" + buffer->label() + "' of length " + std::to_string(buffer->length()));
}
}  // namespace

void BlitCommandEncoder::copy_from_buffer(Buffer* source, uint64_t source_offset, Buffer* destination,
                                          uint64_t destination_offset, uint64_t size) {
  require_open("copy_from_buffer");
  check_range("blit copy source", source, source_offset, size);
  check_range("blit copy destination", destination, destination_offset, size);
  auto& core = *command_buffer_->core_;
  // The recorded copy holds plain pointers, so both buffers are retained until the command buffer
  // has run.
  core.retained.push_back(source->shared_from_this());
  core.retained.push_back(destination->shared_from_this());
  pass_->copies.push_back({source, source_offset, destination, destination_offset, size, false, 0});
}

void BlitCommandEncoder::fill_buffer(Buffer* buffer, Range range, uint8_t value) {
  require_open("fill_buffer");
  check_range("blit fill", buffer, range.location, range.length);
  command_buffer_->core_->retained.push_back(buffer->shared_from_this());
  // The source stays null, which run_copy never touches for a fill.
  pass_->copies.push_back({nullptr, 0, buffer, range.location, range.length, true, value});
}

// Clears the same flag as the compute encoder does, since a command buffer allows one open encoder
// of either kind at a time.
void BlitCommandEncoder::end_encoding() {
  require_open("end_encoding");
  open_ = false;
  command_buffer_->core_->encoder_open = false;
}

}  // namespace platform::metal
