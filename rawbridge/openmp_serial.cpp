// LibRaw is compiled with OpenMP. Inside the bridge its parallel regions run
// on the worker that calls them, with a team of one: the host's thread limit
// is then the real bound on the bridge's threads, and the bridge needs no
// libgomp. These are the entry points GCC emits for the constructs LibRaw
// uses; they are hidden by the version script.
#include <mutex>

namespace {
// Critical sections only matter across threads of one team; a recursive
// mutex keeps them correct (and deadlock-free when nested) if two workers
// ever enter the same region at once.
std::recursive_mutex& critical_mutex() {
  static std::recursive_mutex m;
  return m;
}

bool whole_range(long start, long end, long incr, long* istart, long* iend) {
  *istart = start;
  *iend = end;
  return incr > 0 ? start < end : start > end;
}
}  // namespace

extern "C" {

void GOMP_parallel(void (*fn)(void*), void* data, unsigned, unsigned) { fn(data); }
void GOMP_barrier(void) {}
int omp_get_num_threads(void) { return 1; }
int omp_get_thread_num(void) { return 0; }

void GOMP_critical_start(void) { critical_mutex().lock(); }
void GOMP_critical_end(void) { critical_mutex().unlock(); }
void GOMP_critical_name_start(void**) { critical_mutex().lock(); }
void GOMP_critical_name_end(void**) { critical_mutex().unlock(); }

// A team of one takes the whole iteration space in its first chunk.
bool GOMP_loop_nonmonotonic_dynamic_start(long start, long end, long incr, long, long* istart,
                                          long* iend) {
  return whole_range(start, end, incr, istart, iend);
}
bool GOMP_loop_nonmonotonic_dynamic_next(long*, long*) { return false; }
bool GOMP_loop_nonmonotonic_guided_start(long start, long end, long incr, long, long* istart,
                                         long* iend) {
  return whole_range(start, end, incr, istart, iend);
}
bool GOMP_loop_nonmonotonic_guided_next(long*, long*) { return false; }
void GOMP_loop_end(void) {}
void GOMP_loop_end_nowait(void) {}

}  // extern "C"
