/* A plugin for the loader and driver tests, built in several variants by defines:
 *   TP_API          interface version reported (default 6)
 *   TP_KIND         1 service, 2 driver, anything else unknown
 *   TP_NAME         plugin name (a bare identifier)
 *   TP_NO_FREE      leave torvi_free out
 *   TP_MINIMAL      driver without its optional entry points
 *   TP_CREATE_NULL  the create function refuses
 *   TP_GRPC         which text torvi_plugin_grpc_services returns (service only):
 *                   1 two services, 2 a JSON object, 3 one service
 */
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifndef TP_API
#define TP_API 6
#endif
#ifndef TP_KIND
#define TP_KIND 1
#endif
#ifndef TP_NAME
#define TP_NAME test_plugin
#endif
/* Two steps are needed because # does not expand its argument: TP_STR(TP_NAME) first becomes
   TP_STR2(test_plugin), then "test_plugin". Using TP_STR2 directly would give "TP_NAME". */
#define TP_STR2(x) #x
#define TP_STR(x) TP_STR2(x)

#define EXPORT __attribute__((visibility("default")))

/* The reply comes back through the last two arguments when the result is 0, and call_host_reply
   then gives it back through host_free. */
typedef int32_t (*host_read_fn)(void*, const char*, uint8_t**, size_t*);
typedef int32_t (*host_write_fn)(void*, const char*, const uint8_t*, size_t);
typedef int32_t (*host_path_fn)(void*, const char*);
typedef int32_t (*host_rename_fn)(void*, const char*, const char*);
typedef void (*host_free_fn)(uint8_t*, size_t);

/* The host passes this struct by pointer, so the order and types of its fields are a binary
   layout; moving one would send calls to the wrong function. */
struct host_callbacks {
  host_read_fn read;
  host_write_fn write;
  host_read_fn stat;
  host_read_fn readdir;
  host_path_fn delete_file;
  host_path_fn mkdir;
  host_path_fn rmdir;
  host_rename_fn rename;
  host_read_fn stat_batch;
  host_free_fn host_free;
  void* ctx;
};

/* Shared by every instance made from this loaded library and never reset here, so a test that
   creates several must compare differences. Access is atomic because calls may come from different
   threads. */
static int64_t free_calls = 0;
static int64_t destroy_calls = 0;
static int64_t create_calls = 0;

EXPORT int64_t torvi_test_free_count(void) { return __atomic_load_n(&free_calls, __ATOMIC_SEQ_CST); }
EXPORT int64_t torvi_test_destroy_count(void) { return __atomic_load_n(&destroy_calls, __ATOMIC_SEQ_CST); }
EXPORT int64_t torvi_test_create_count(void) { return __atomic_load_n(&create_calls, __ATOMIC_SEQ_CST); }

EXPORT uint32_t torvi_plugin_api_version(void) { return TP_API; }
EXPORT uint32_t torvi_plugin_kind(void) { return TP_KIND; }
EXPORT const char* torvi_plugin_name(void) { return TP_STR(TP_NAME); }

#ifndef TP_NO_FREE
/* Counts calls, not buffers: a null pointer adds one as well, although free ignores it. */
EXPORT void torvi_free(uint8_t* ptr, size_t len) {
  (void)len;
  __atomic_add_fetch(&free_calls, 1, __ATOMIC_SEQ_CST);
  free(ptr);
}
#endif

/* Marked unused because which helpers are called depends on TP_KIND; a driver build calls neither
   dup_text nor starts_with. */
__attribute__((unused)) static uint8_t* dup_bytes(const void* data, size_t len) {
  /* At least one byte is requested, since malloc(0) may return NULL. memcpy is skipped for length
     0, so data may be null then. */
  uint8_t* out = (uint8_t*)malloc(len ? len : 1);
  if (len) memcpy(out, data, len);
  return out;
}

/* The payload carries a length and no terminator, so this copy adds one for the string functions.
   A zero byte inside the payload ends the text early for them. */
__attribute__((unused)) static char* dup_text(const uint8_t* data, size_t len) {
  char* out = (char*)malloc(len + 1);
  if (len) memcpy(out, data, len);
  out[len] = 0;
  return out;
}

__attribute__((unused)) static int starts_with(const char* s, const char* prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

#if TP_KIND == 1
/* ---- service ---- */
struct service {
  struct host_callbacks host;
};

EXPORT void* torvi_service_create(const struct host_callbacks* host) {
  /* Counted before the variant is chosen, so a create that refuses is counted too and has no
     matching destroy. */
  __atomic_add_fetch(&create_calls, 1, __ATOMIC_SEQ_CST);
#ifdef TP_CREATE_NULL
  (void)host;
  return NULL;
#else
  struct service* s = (struct service*)calloc(1, sizeof *s);
  /* The table is copied, so the caller's struct need not outlive this call, but the functions and
     ctx it points to must stay valid while the service is used. */
  s->host = *host;
  return s;
#endif
}

EXPORT void torvi_service_destroy(void* handle) {
  __atomic_add_fetch(&destroy_calls, 1, __ATOMIC_SEQ_CST);
  free(handle);
}

#ifdef TP_GRPC
EXPORT const char* torvi_plugin_grpc_services(void) {
#if TP_GRPC == 1
  return "[\"pkg.Echo\",\"pkg.Other\"]";
#elif TP_GRPC == 2
  return "{\"a\":1}";
#else
  return "[\"pkg.NoFree\"]";
#endif
}
#endif

/* A host callback's code c (negative) is reported as 100 - c, so 101, 102, 103. */
static int32_t host_result(int32_t code) { return code == 0 ? 0 : 100 - code; }

/* Copies the host's reply into memory of the plugin's own, because the two are released
   differently: the host's through host_free, the plugin's through torvi_free. */
static int32_t call_host_reply(struct service* s, host_read_fn fn, const char* arg, uint8_t** out,
                               size_t* out_len) {
  uint8_t* buf = NULL;
  size_t len = 0;
  int32_t code = fn(s->host.ctx, arg, &buf, &len);
  /* On failure the outputs stay untouched and nothing is released. A code of -2 from the host
     leaves here as 102, which keeps it apart from the plugin's own -2. */
  if (code != 0) return host_result(code);
  /* An empty reply is never released by the host, so it must not be allocated. */
  *out = len ? dup_bytes(buf, len) : NULL;
  *out_len = len;
  /* Must follow the copy, and passes the length the host reported. It runs for an empty reply as
     well. */
  s->host.host_free(buf, len);
  return 0;
}

/* Picks a behaviour by method name. Returns 0 on success, -1 for an unknown method and -2 for a
   rejected or malformed request; other values come from host_result or from the payload of a code
   method. Branches set rc rather than return, so that arg is freed at the end. */
EXPORT int32_t torvi_service_dispatch(void* handle, const char* method, const uint8_t* payload,
                                      size_t payload_len, uint8_t** out, size_t* out_len) {
  struct service* s = (struct service*)handle;
  int32_t rc = 0;
  char* arg = dup_text(payload, payload_len);
  if (strcmp(method, "echo") == 0 || starts_with(method, "/pkg.Echo/Say")) {
    size_t mlen = strlen(method);
    /* The reply is the method text, a space, then the payload bytes. */
    uint8_t* buf = (uint8_t*)malloc(mlen + 1 + payload_len);
    /* Built from payload, not arg, so zero bytes survive. Method "echo" with payload "hi" gives
       "echo hi", 4 + 1 + 2 = 7 bytes. */
    memcpy(buf, method, mlen);
    buf[mlen] = ' ';
    if (payload_len) memcpy(buf + mlen + 1, payload, payload_len);
    *out = buf;
    *out_len = mlen + 1 + payload_len;
  } else if (strcmp(method, "empty") == 0) {
    *out = NULL;
    *out_len = 0;
  } else if (strcmp(method, "empty_nonnull") == 0) {
    *out = (uint8_t*)malloc(1);
    *out_len = 0;
    /* *out keeps its non-null value after this, so a host passing it to torvi_free would free it
       twice. */
    free(*out); /* the host must never hand back a zero-length buffer */
  } else if (starts_with(method, "code:") || starts_with(method, "/pkg.Echo/Code")) {
    /* The payload is the return code as decimal text: "7" returns 7. Text that is no number gives
       0, a success with the outputs untouched. */
    rc = (int32_t)atoi(arg);
  } else if (strcmp(method, "hstat") == 0) {
    rc = call_host_reply(s, s->host.stat, arg, out, out_len);
  } else if (strcmp(method, "hread") == 0) {
    rc = call_host_reply(s, s->host.read, arg, out, out_len);
  } else if (strcmp(method, "hreaddir") == 0) {
    rc = call_host_reply(s, s->host.readdir, arg, out, out_len);
  } else if (strcmp(method, "hbatch") == 0) {
    rc = call_host_reply(s, s->host.stat_batch, arg, out, out_len);
  } else if (strcmp(method, "hwrite") == 0) {
    /* Splits at the first bar only: "/a|b|c" writes "b|c" to /a. Without a bar the host is not
       called. */
    char* bar = strchr(arg, '|');
    if (bar == NULL) {
      rc = -2;
    } else {
      *bar = 0;
      rc = host_result(s->host.write(s->host.ctx, arg, (const uint8_t*)(bar + 1), strlen(bar + 1)));
    }
  } else if (strcmp(method, "hwritenull") == 0) {
    /* A null pointer with a length of 10 shows how the host answers data that cannot be read. */
    rc = host_result(s->host.write(s->host.ctx, arg, NULL, 10));
  } else if (strcmp(method, "hdelete") == 0) {
    rc = host_result(s->host.delete_file(s->host.ctx, arg));
  } else if (strcmp(method, "hmkdir") == 0) {
    rc = host_result(s->host.mkdir(s->host.ctx, arg));
  } else if (strcmp(method, "hrename") == 0) {
    char* bar = strchr(arg, '|');
    if (bar == NULL) {
      rc = -2;
    } else {
      *bar = 0;
      rc = host_result(s->host.rename(s->host.ctx, arg, bar + 1));
    }
  } else if (strcmp(method, "hrename_badutf8") == 0) {
    /* The byte 0xff never occurs in valid UTF-8, so the host receives a target path that is not
       valid text. */
    rc = host_result(s->host.rename(s->host.ctx, arg, "/bad\xff"));
  } else if (strcmp(method, "reject") == 0) {
    rc = -2;
  } else {
    rc = -1;
  }
  free(arg);
  return rc;
}

#elif TP_KIND == 2
/* ---- driver: objects kept in memory ---- */
struct object {
  char* key;
  uint8_t* data;
  size_t len;
  struct object* next;
};

/* mu guards the list and the contents of its objects; a pointer into the list may be used only
   while mu is held. */
struct driver {
  pthread_mutex_t mu;
  struct object* head;
};

EXPORT void* torvi_driver_create(const struct host_callbacks* host, const char* config) {
  (void)host;
  (void)config;
  __atomic_add_fetch(&create_calls, 1, __ATOMIC_SEQ_CST);
#ifdef TP_CREATE_NULL
  return NULL;
#else
  struct driver* d = (struct driver*)calloc(1, sizeof *d);
  pthread_mutex_init(&d->mu, NULL);
  return d;
#endif
}

/* Takes no lock, so no other call on this handle may be running or follow. Unlike
   torvi_service_destroy, it needs a non-null handle. */
EXPORT void torvi_driver_destroy(void* handle) {
  struct driver* d = (struct driver*)handle;
  __atomic_add_fetch(&destroy_calls, 1, __ATOMIC_SEQ_CST);
  struct object* o = d->head;
  while (o) {
    struct object* next = o->next;
    free(o->key);
    free(o->data);
    free(o);
    o = next;
  }
  pthread_mutex_destroy(&d->mu);
  free(d);
}

/* The caller must hold mu, and keep it for as long as it uses the result. */
static struct object* find(struct driver* d, const char* key) {
  for (struct object* o = d->head; o; o = o->next) {
    if (strcmp(o->key, key) == 0) return o;
  }
  return NULL;
}

/* Even fixed texts are copied to the heap, so that torvi_free can release them. The terminator is
   not part of the reply. */
static int32_t reply_text(const char* text, uint8_t** out, size_t* out_len) {
  *out_len = strlen(text);
  *out = dup_bytes(text, *out_len);
  return 0;
}

EXPORT int32_t torvi_driver_write(void* handle, const char* id, const uint8_t* data, size_t len) {
  struct driver* d = (struct driver*)handle;
  /* These ids are answered before the lock and are never stored. */
  if (strcmp(id, "reject") == 0) return -2;
  if (strcmp(id, "fail") == 0) return 9;
  pthread_mutex_lock(&d->mu);
  struct object* o = find(d, id);
  if (o == NULL) {
    o = (struct object*)calloc(1, sizeof *o);
    o->key = strdup(id);
    o->next = d->head;
    d->head = o;
  }
  /* A new object's data is NULL from calloc, so this frees only the contents being replaced. An
     overwritten object keeps its place in the list. */
  free(o->data);
  o->data = dup_bytes(data, len);
  o->len = len;
  pthread_mutex_unlock(&d->mu);
  return 0;
}

EXPORT int32_t torvi_driver_read(void* handle, const char* id, uint8_t** out, size_t* out_len) {
  struct driver* d = (struct driver*)handle;
  /* Reports success without setting the outputs, so the caller sees whatever it put there
     beforehand. */
  if (strcmp(id, "null_reply") == 0) return 0;
  /* Replies with a pointer to a string literal and length 0; it did not come from malloc, so it
     must not reach torvi_free. */
  if (strcmp(id, "zero_len_reply") == 0) {
    *out = (uint8_t*)"static";
    *out_len = 0;
    return 0;
  }
  pthread_mutex_lock(&d->mu);
  struct object* o = find(d, id);
  int32_t rc = -1;
  if (o) {
    *out = dup_bytes(o->data, o->len);
    *out_len = o->len;
    rc = 0;
  }
  pthread_mutex_unlock(&d->mu);
  return rc;
}

EXPORT int32_t torvi_driver_readdir(void* handle, const char* path, uint8_t** out,
                                    size_t* out_len) {
  struct driver* d = (struct driver*)handle;
  /* The fixed replies cover JSON that is not an array, an array with a non-string element, and an
     empty array with spaces around it. For other paths the path does not filter the listing. */
  if (strcmp(path, "obj") == 0) return reply_text("{\"a\":1}", out, out_len);
  if (strcmp(path, "num") == 0) return reply_text("[\"a\",1]", out, out_len);
  if (strcmp(path, "empty_array") == 0) return reply_text(" [] ", out, out_len);
  if (strcmp(path, "null_reply") == 0) return 0;
  if (strcmp(path, "missing") == 0) return -1;
  if (strcmp(path, "fail") == 0) return 5;
  /* Every key, newest first, as a JSON array (test keys need no escaping). */
  pthread_mutex_lock(&d->mu);
  /* Three covers the brackets and one spare byte; each key adds its quotes and a comma. Keys "a"
     and "bc" reserve 3 + 4 + 5 = 12 bytes for the 10 written. Both walks need the same lock, or a
     key added between them would overflow the buffer. */
  size_t cap = 3;
  for (struct object* o = d->head; o; o = o->next) cap += strlen(o->key) + 3;
  char* text = (char*)malloc(cap);
  size_t n = 0;
  text[n++] = '[';
  for (struct object* o = d->head; o; o = o->next) {
    if (n > 1) text[n++] = ',';
    text[n++] = '"';
    memcpy(text + n, o->key, strlen(o->key));
    n += strlen(o->key);
    text[n++] = '"';
  }
  text[n++] = ']';
  pthread_mutex_unlock(&d->mu);
  *out = (uint8_t*)text;
  *out_len = n;
  return 0;
}

#ifndef TP_MINIMAL
EXPORT int32_t torvi_driver_stat(void* handle, const char* path, uint8_t** out, size_t* out_len) {
  struct driver* d = (struct driver*)handle;
  /* The fixed replies vary the shape the host must parse: an extra field, an array, a missing
     field, a duplicate key, trailing text and a negative size. */
  if (strcmp(path, "obj_extra") == 0)
    return reply_text("{\"is_dir\":false,\"size\":12,\"extra\":\"x\"}", out, out_len);
  if (strcmp(path, "pair") == 0) return reply_text("[12,false]", out, out_len);
  if (strcmp(path, "dir") == 0) return reply_text("{\"size\":0,\"is_dir\":true}", out, out_len);
  if (strcmp(path, "only_size") == 0) return reply_text("{\"size\":12}", out, out_len);
  if (strcmp(path, "dup") == 0) return reply_text("{\"size\":1,\"size\":2,\"is_dir\":false}", out, out_len);
  if (strcmp(path, "trailing") == 0) return reply_text("{\"size\":1,\"is_dir\":false} x", out, out_len);
  if (strcmp(path, "negative") == 0) return reply_text("{\"size\":-1,\"is_dir\":false}", out, out_len);
  if (strcmp(path, "empty") == 0) return 0;
  pthread_mutex_lock(&d->mu);
  struct object* o = find(d, path);
  int32_t rc = -1;
  if (o) {
    /* Enough for the longest reply: 8 bytes of prefix, at most 20 digits for a 64-bit length, 16
       of suffix and the terminator make 45. */
    char buf[64];
    int n = 0;
    size_t len = o->len;
    char digits[32];
    int k = 0;
    /* Digits come out lowest first and are copied back in reverse: 120 is stored as 0, 2, 1. The
       body runs once even for length 0, which yields "0". */
    do {
      digits[k++] = (char)('0' + len % 10);
      len /= 10;
    } while (len);
    n += (int)strlen(strcpy(buf, "{\"size\":"));
    while (k) buf[n++] = digits[--k];
    strcpy(buf + n, ",\"is_dir\":false}");
    rc = reply_text(buf, out, out_len);
  }
  pthread_mutex_unlock(&d->mu);
  return rc;
}

EXPORT int32_t torvi_driver_delete_file(void* handle, const char* path) {
  struct driver* d = (struct driver*)handle;
  if (strcmp(path, "minus2") == 0) return -2;
  pthread_mutex_lock(&d->mu);
  int32_t rc = -1;
  /* p points at the link that leads to the current object, so removing the head needs no special
     case. */
  for (struct object** p = &d->head; *p; p = &(*p)->next) {
    if (strcmp((*p)->key, path) == 0) {
      struct object* o = *p;
      *p = o->next;
      free(o->key);
      free(o->data);
      free(o);
      rc = 0;
      /* Keys are unique, so one removal is enough. Going on would also follow a null link when the
         removed object was the last. */
      break;
    }
  }
  pthread_mutex_unlock(&d->mu);
  return rc;
}

/* Keeps no directories and changes nothing: "missing" gives -1, and other paths give the positive
   code 7. */
EXPORT int32_t torvi_driver_rmdir(void* handle, const char* path, uint8_t recursive) {
  (void)handle;
  (void)recursive;
  if (strcmp(path, "missing") == 0) return -1;
  return 7;
}
#endif /* TP_MINIMAL */

#endif /* TP_KIND */
