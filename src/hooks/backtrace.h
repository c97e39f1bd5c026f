/*
 * Short PHP backtraces for slow statements and slow HTTP calls.
 */
#ifndef OMBRIX_HOOKS_BACKTRACE_H
#define OMBRIX_HOOKS_BACKTRACE_H

#include <stdint.h>

#include "src/core/record.h"

/* Fills up to `max_frames` entries of `frames` from the PHP call stack,
 * innermost first, starting with the call site of the running internal
 * call, and returns how many it filled. Frames without a file, and frames
 * of scripts whose path contains "ombrix" (the extension's own PHP files),
 * are left out; paths are abbreviated. At most `max_frames` + 3 frames are
 * examined, so fewer may be filled although the stack is deeper. */
uint8_t ombrix_capture_backtrace(ombrix_frame_t *frames, uint8_t max_frames);

#endif
