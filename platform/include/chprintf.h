/* Small formatted writer for the firmware's console and radio link. */
#ifndef TAVREL_CHPRINTF_H
#define TAVREL_CHPRINTF_H

#include <stdarg.h>

#include "hal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Conversions: %d %u %x %X %c %s and %%, with an optional width (padded with
 * spaces; a leading 0 is read as a width digit) and an optional l. */
void chprintf(BaseSequentialStream *chp, const char *fmt, ...);
void chvprintf(BaseSequentialStream *chp, const char *fmt, va_list ap);

#ifdef __cplusplus
}

/* The firmware writes chprintf(&SD1, ...): accept the driver directly. */
inline void chprintf(SerialDriver *sdp, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  chvprintf(&sdp->stream, fmt, ap);
  va_end(ap);
}
#endif

#endif
