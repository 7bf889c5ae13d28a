/*
 * Turns librrd failures into one owned string. The wrappers clear the error state, make their call
 * and let takeError judge it from both the library's error flag and the result; copyText lets the
 * message outlive the library's own buffer, which later calls reuse.
 */
#include "mgr/internal/rrd/rrd_c.h"

#include <rrd.h>
#include <stdlib.h>
#include <string.h>

static char* copyText(const char* text) {
  char* copy = strdup(text);
  if (copy == NULL) abort();
  return copy;
}

/* NULL when the call succeeded, else a copy of the error text it left (a failure that left
 * none still reads as one). */
static char* takeError(int failed) {
  /* A pending error text outranks the result code, so a call that returned 0 but left an error
     still counts as failed. */
  if (rrd_test_error()) return copyText(rrd_get_error());
  return failed ? copyText("the statistics library failed without a message") : NULL;
}

char* rrdCreate(const char* filename, unsigned long step, time_t start, int argc,
                const char** argv) {
  rrd_clear_error();
  int ret = rrd_create_r(filename, step, start, argc, argv);
  return takeError(ret != 0);
}

char* rrdUpdate(const char* filename, const char* tmplt, int argc, const char** argv) {
  rrd_clear_error();
  int ret = rrd_update_r(filename, tmplt, argc, argv);
  return takeError(ret != 0);
}

char* rrdFetch(int* ret, const char* filename, const char* cf, time_t* start, time_t* end,
               unsigned long* step, unsigned long* ds_cnt, char*** ds_namv, double** data) {
  rrd_clear_error();
  *ret = rrd_fetch_r(filename, cf, start, end, step, ds_cnt, ds_namv, data);
  return takeError(*ret != 0);
}

char* rrdInfo(const char* filename) {
  rrd_clear_error();
  rrd_info_t* info = rrd_info_r(filename);
  /* The error is copied before the list is freed, so the freeing cannot disturb it. */
  char* error = takeError(info == NULL);
  if (info != NULL) rrd_info_free(info);
  return error;
}

const char* arrayGetCString(char** values, int i) {
  return values[i];
}

void rrdFree(void* memory) {
  rrd_freemem(memory);
}
