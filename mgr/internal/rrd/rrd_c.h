/* The thin C layer over the statistics library. Each function clears the library's error
 * state, makes exactly one library call and returns NULL, or the library's error text copied
 * into fresh memory that the caller frees. Clearing, the call and the reading of the
 * error happen inside one function, so on one thread: the library keeps its error per thread.
 * The process aborts when the copy cannot be allocated. */
#ifndef TOLVA_MGR_INTERNAL_RRD_RRD_C_H_
#define TOLVA_MGR_INTERNAL_RRD_RRD_C_H_

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

char* rrdCreate(const char* filename, unsigned long step, time_t start, int argc,
                const char** argv);
char* rrdUpdate(const char* filename, const char* tmplt, int argc, const char** argv);
/* Start, end and step come back adjusted; the names and values are the library's and are
 * released with rrdFree. `ret` receives the library's result code. */
char* rrdFetch(int* ret, const char* filename, const char* cf, time_t* start, time_t* end,
               unsigned long* step, unsigned long* ds_cnt, char*** ds_namv, double** data);
/* Whether the library can read the file's header. */
char* rrdInfo(const char* filename);
const char* arrayGetCString(char** values, int i);
void rrdFree(void* memory);

#ifdef __cplusplus
}
#endif

#endif /* TOLVA_MGR_INTERNAL_RRD_RRD_C_H_ */
