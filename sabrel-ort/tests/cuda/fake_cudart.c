/* A stand-in for the CUDA runtime library over host memory, for tests on
 * machines without CUDA: the five entry points the binding uses, each counting
 * its calls and returning an injectable error code. "Device" addresses are
 * host addresses. Built without cudaGetDevice (FAKE_CUDART_PARTIAL) it shows
 * a library the loader must pass over. */
#include <stddef.h>
#include <string.h>

enum { FAKE_MEMCPY, FAKE_MEMSET, FAKE_SYNC, FAKE_SET_DEVICE, FAKE_GET_DEVICE, FAKE_ENTRIES };

static int g_error[FAKE_ENTRIES];
static int g_calls[FAKE_ENTRIES];
static int g_last_kind = -1;
static __thread int g_device = 0;

static int enter(int which) {
  ++g_calls[which];
  return g_error[which];
}

int cudaMemcpy(void* dst, const void* src, size_t count, int kind) {
  int e = enter(FAKE_MEMCPY);
  g_last_kind = kind;
  if (e) return e;
  memmove(dst, src, count);
  return 0;
}

int cudaMemset(void* dst, int value, size_t count) {
  int e = enter(FAKE_MEMSET);
  if (e) return e;
  memset(dst, value, count);
  return 0;
}

int cudaDeviceSynchronize(void) { return enter(FAKE_SYNC); }

int cudaSetDevice(int device) {
  int e = enter(FAKE_SET_DEVICE);
  if (e) return e;
  g_device = device;
  return 0;
}

#ifndef FAKE_CUDART_PARTIAL
int cudaGetDevice(int* device) {
  int e = enter(FAKE_GET_DEVICE);
  if (e) return e;
  *device = g_device;
  return 0;
}
#endif

/* Control of the fake, for the tests. */
void fake_cudart_set_error(int which, int code) { g_error[which] = code; }
int fake_cudart_calls(int which) { return g_calls[which]; }
int fake_cudart_last_kind(void) { return g_last_kind; }
int fake_cudart_current_device(void) { return g_device; }
void fake_cudart_reset(void) {
  memset(g_error, 0, sizeof g_error);
  memset(g_calls, 0, sizeof g_calls);
  g_last_kind = -1;
  g_device = 0;
}
