/* The GSSAPI calls of libgit2's HTTP "Negotiate" authentication, each
 * failing as a GSSAPI library without any mechanism does. skav reads only
 * local repositories and never reaches libgit2's transports, so the skav
 * program links these in place of the Kerberos libraries (seven shared
 * objects that every start would otherwise map and relocate). Should a
 * transport ever ask, libgit2 reports that Negotiate is unavailable.
 *
 * Signatures as RFC 2744 gives them; the opaque handles are pointers. */
#include <stddef.h>
#include <stdint.h>

typedef uint32_t OM_uint32;
typedef struct {
  size_t length;
  void* value;
} gss_buffer_desc;

/* GSS_S_FAILURE: a routine error, "unspecified at the GSS-API level". */
#define NO_GSSAPI_FAILURE (13u << 16)

void* GSS_C_NT_HOSTBASED_SERVICE = NULL;

static OM_uint32 failed(OM_uint32* minor) {
  if (minor) *minor = 0;
  return NO_GSSAPI_FAILURE;
}

static OM_uint32 done(OM_uint32* minor) {
  if (minor) *minor = 0;
  return 0;
}

static void empty(gss_buffer_desc* buffer) {
  if (buffer) {
    buffer->length = 0;
    buffer->value = NULL;
  }
}

OM_uint32 gss_indicate_mechs(OM_uint32* minor, void** mechanisms) {
  if (mechanisms) *mechanisms = NULL;
  return failed(minor);
}

OM_uint32 gss_release_oid_set(OM_uint32* minor, void** set) {
  if (set) *set = NULL;
  return done(minor);
}

OM_uint32 gss_display_status(OM_uint32* minor, OM_uint32 status, int status_type, void* mechanism,
                             OM_uint32* message_context, gss_buffer_desc* text) {
  (void)status;
  (void)status_type;
  (void)mechanism;
  if (message_context) *message_context = 0;
  empty(text);
  return failed(minor);
}

OM_uint32 gss_release_buffer(OM_uint32* minor, gss_buffer_desc* buffer) {
  empty(buffer);
  return done(minor);
}

OM_uint32 gss_import_name(OM_uint32* minor, gss_buffer_desc* name, void* name_type, void** out) {
  (void)name;
  (void)name_type;
  if (out) *out = NULL;
  return failed(minor);
}

OM_uint32 gss_release_name(OM_uint32* minor, void** name) {
  if (name) *name = NULL;
  return done(minor);
}

OM_uint32 gss_delete_sec_context(OM_uint32* minor, void** context, gss_buffer_desc* token) {
  if (context) *context = NULL;
  empty(token);
  return done(minor);
}

OM_uint32 gss_init_sec_context(OM_uint32* minor, void* credential, void** context, void* target, void* mechanism,
                               OM_uint32 flags, OM_uint32 time, void* bindings, gss_buffer_desc* input,
                               void** actual_mechanism, gss_buffer_desc* output, OM_uint32* actual_flags,
                               OM_uint32* time_left) {
  (void)credential;
  (void)context;
  (void)target;
  (void)mechanism;
  (void)flags;
  (void)time;
  (void)bindings;
  (void)input;
  if (actual_mechanism) *actual_mechanism = NULL;
  empty(output);
  if (actual_flags) *actual_flags = 0;
  if (time_left) *time_left = 0;
  return failed(minor);
}
