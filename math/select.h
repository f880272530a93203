#pragma once
// Selections without a branch, for values chosen at random on the hot path,
// where a branch would be mispredicted half of the time.

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tubeflow {

// s < e ? s : e, s < e ? e : s, and flag ? x : y, without a branch.
#if defined(__SSE2__)
inline double lowerOf(double s, double e) { return _mm_cvtsd_f64(_mm_min_sd(_mm_set_sd(s), _mm_set_sd(e))); }
inline double higherOf(double s, double e) { return _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(e), _mm_set_sd(s))); }
inline double choose(bool flag, double x, double y) {
    const __m128d mask = _mm_castsi128_pd(_mm_cvtsi64_si128(-static_cast<long long>(flag)));
    return _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(mask, _mm_set_sd(x)), _mm_andnot_pd(mask, _mm_set_sd(y))));
}
#else
inline double lowerOf(double s, double e) { return s < e ? s : e; }
inline double higherOf(double s, double e) { return s < e ? e : s; }
inline double choose(bool flag, double x, double y) { return flag ? x : y; }
#endif

}  // namespace tubeflow
