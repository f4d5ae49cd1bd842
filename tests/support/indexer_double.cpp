// SPDX-License-Identifier: LGPL-2.1-or-later
// The indexer double: a connection filter takes the calls to the indexer's
// object off the bus (whatever their signature, so that a wrong one is
// recorded rather than refused) and hands them to the double's own thread,
// which records and answers them.
#include "indexer_double.h"

#include <map>
#include <string>
#include <vector>

namespace {

// Answers D-Bus calls to one object with scripted replies and keeps a record of them. A filter on
// GDBus's worker thread takes each matching message and queues it as a Job on the double's own
// main context; the serving thread there records the call, looks up the script by method name and
// sends the reply. Scripts and calls are shared with the test's threads under one lock. Starting
// blocks until the serving thread owns the name or has failed. Stopping closes the gate to the
// filter, ends the loop and joins the thread, and only then is the memory freed.
constexpr const char *BUS_NAME = "com.velk.Indexer";
constexpr const char *OBJECT_PATH = "/com/velk/Indexer/Db";
constexpr const char *INTERFACE_NAME = "com.velk.Indexer.Db";
constexpr const char *ERROR_NAME = "com.velk.Indexer.Error.Failed";
// A separate name lets a test tell a method without a script from a scripted error or a failed
// handler, which both use ERROR_NAME.
constexpr const char *NOT_SCRIPTED_ERROR_NAME = "com.velk.Indexer.Error.NotScripted";

enum class Answer { BODY, ERROR, HANDLER };

// Copying a Script copies the body pointer without a new reference, so code that keeps a copy
// beside the stored one must add its own, as record_call does.
struct Script {
  Answer answer = Answer::BODY;
  GVariant *body = nullptr;  // owned, may be NULL (empty body)
  std::string error;
  IndexerDoubleHandler handler = nullptr;
  gpointer user_data = nullptr;
};

// The args reference is not dropped by a destructor; indexer_double_reset and double_free release
// it by hand.
struct Call {
  std::string method;
  GVariant *args;  // owned
};

// What the filter reaches the double through. The filter may still run on
// GDBus's worker thread after it was removed, so it holds a reference of
// its own and finds the double gone.
struct Gate {
  gint refs;
  GMutex lock;
  IndexerDouble *self;
};

// The first reference belongs to the double and is dropped in double_free; the filter gets a
// second one when it is added.
Gate *
gate_new (IndexerDouble *self)
{
  Gate *gate = g_new0 (Gate, 1);
  gate->refs = 1;
  g_mutex_init (&gate->lock);
  gate->self = self;
  return gate;
}

Gate *
gate_ref (Gate *gate)
{
  g_atomic_int_inc (&gate->refs);
  return gate;
}

// The last holder may be on either thread, hence the atomic count. Whoever drops it to zero clears
// the mutex, which by then nobody else can reach.
void
gate_unref (gpointer data)
{
  auto *gate = static_cast<Gate *> (data);
  if (!g_atomic_int_dec_and_test (&gate->refs))
    return;
  g_mutex_clear (&gate->lock);
  g_free (gate);
}

void
script_clear (Script &script)
{
  g_clear_pointer (&script.body, g_variant_unref);
}

}  // namespace

struct _IndexerDouble {
  GMutex lock;  // guards scripts and calls
  std::map<std::string, Script> scripts;
  std::vector<Call> calls;

  GThread *thread = nullptr;
  GMainContext *context = nullptr;
  GMainLoop *loop = nullptr;
  GDBusConnection *connection = nullptr;
  // Zero means no filter was added, which is the case when connecting failed.
  guint filter_id = 0;
  Gate *gate = nullptr;

  // Start-up hand-shake with the thread.
  GMutex ready_lock;
  GCond ready_cond;
  bool ready = false;
  // Owned text of why serving failed, or NULL on success; settled before ready turns true.
  gchar *failure = nullptr;
};

namespace {

struct Job {
  IndexerDouble *self;    // outlived: the thread is joined before the double goes
  GDBusMessage *message;  // owned
};

// Runs as the destroy notify of the queued source, so the message is released after answer_call,
// or when the source is dropped without having run.
void
job_free (gpointer data)
{
  auto *job = static_cast<Job *> (data);
  g_object_unref (job->message);
  g_free (job);
}

// Consumes the reference passed in and returns one the caller owns. A D-Bus message body has to be
// a tuple, so a lone int32 5 becomes (5,), while NULL and tuples pass through unchanged.
GVariant *
as_tuple (GVariant *body)
{
  if (body == nullptr || g_variant_is_of_type (body, G_VARIANT_TYPE_TUPLE))
    return body;
  // The tuple takes its own reference to the child, which is not floating here, so ours is dropped
  // right after.
  GVariant *tuple = g_variant_ref_sink (g_variant_new_tuple (&body, 1));
  g_variant_unref (body);
  return tuple;
}

// Records the call and copies what it is to be answered with.
Script
record_call (IndexerDouble *self, const char *method, GVariant *args, bool *scripted)
{
  g_mutex_lock (&self->lock);
  // The extra reference keeps the arguments alive after the message they came from is freed.
  self->calls.push_back ({ method, g_variant_ref (args) });
  Script script;
  auto found = self->scripts.find (method);
  if (found != self->scripts.end ()) {
    script = found->second;
    // The stored script may be replaced or reset as soon as the lock is released, so the copy
    // needs its own reference to the body.
    if (script.body != nullptr)
      g_variant_ref (script.body);
  } else {
    script.answer = Answer::ERROR;
    script.error = "not scripted";
  }
  *scripted = found != self->scripts.end ();
  g_mutex_unlock (&self->lock);
  return script;
}

// Runs without the lock, which lets a handler call functions such as indexer_double_reply; GMutex
// is not recursive, so holding it here would deadlock them.
GDBusMessage *
make_answer (GDBusMessage *call, const char *method, GVariant *args, Script &script, bool scripted)
{
  if (script.answer == Answer::ERROR)
    return g_dbus_message_new_method_error_literal (
        call, scripted ? ERROR_NAME : NOT_SCRIPTED_ERROR_NAME, script.error.c_str ());
  GVariant *body = nullptr;
  if (script.answer == Answer::HANDLER) {
    GError *error = nullptr;
    body = script.handler (method, args, script.user_data, &error);
    // NULL from a handler means failure, and a handler that set no error still gets an error reply
    // with a fixed text.
    if (body == nullptr) {
      GDBusMessage *reply = g_dbus_message_new_method_error_literal (
          call, ERROR_NAME, error != nullptr ? error->message : "handler failed");
      g_clear_error (&error);
      return reply;
    }
    // Sinks a floating value or takes over a full reference, so either way exactly one reference
    // is ours.
    g_variant_take_ref (body);
  } else if (script.body != nullptr) {
    body = g_variant_ref (script.body);
  }
  body = as_tuple (body);
  GDBusMessage *reply = g_dbus_message_new_method_reply (call);
  if (body != nullptr) {
    g_dbus_message_set_body (reply, body);
    g_variant_unref (body);
  }
  return reply;
}

gboolean
answer_call (gpointer data)
{
  auto *job = static_cast<Job *> (data);
  IndexerDouble *self = job->self;
  const char *method = g_dbus_message_get_member (job->message);
  GVariant *args = g_dbus_message_get_body (job->message);
  GVariant *empty = nullptr;
  // A call without arguments has no body; an empty tuple stands in, so that records and handlers
  // get a tuple and not NULL.
  if (args == nullptr)
    args = empty = g_variant_ref_sink (g_variant_new_tuple (nullptr, 0));

  bool scripted = false;
  Script script = record_call (self, method, args, &scripted);
  GDBusMessage *reply = make_answer (job->message, method, args, script, scripted);
  // Drops the reference added by record_call; the reply holds its own.
  script_clear (script);
  g_dbus_connection_send_message (self->connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                  nullptr);
  g_object_unref (reply);
  if (empty != nullptr)
    g_variant_unref (empty);
  return G_SOURCE_REMOVE;
}

GDBusMessage *
filter_calls (GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data)
{
  // Anything else is handed back and goes on through GDBus as usual, including replies to this
  // connection's own calls, such as RequestName.
  if (!incoming || g_dbus_message_get_message_type (message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL
      || g_strcmp0 (g_dbus_message_get_path (message), OBJECT_PATH) != 0
      || g_strcmp0 (g_dbus_message_get_interface (message), INTERFACE_NAME) != 0
      || g_dbus_message_get_member (message) == nullptr)
    return message;
  auto *gate = static_cast<Gate *> (data);
  // Held until the job is queued, so close_gate cannot return halfway through, and no new job
  // appears after it.
  g_mutex_lock (&gate->lock);
  if (gate->self != nullptr) {
    Job *job = g_new0 (Job, 1);
    job->self = gate->self;
    job->message = message;
    // The job owns the message now; clearing the pointer keeps the unref below from releasing it
    // too.
    message = nullptr;
    // The worker thread does not own this context, so the job is queued rather than run here. A
    // call arriving before the loop starts waits in the queue.
    g_main_context_invoke_full (job->self->context, G_PRIORITY_DEFAULT, answer_call, job, job_free);
  }
  g_mutex_unlock (&gate->lock);
  if (message != nullptr)
    g_object_unref (message);
  // NULL tells GDBus that the message was consumed, so it sends no "unknown method" error of its
  // own.
  return nullptr;
}

// Returns NULL when the name is ours, else why not.
gchar *
own_name (GDBusConnection *connection)
{
  GError *error = nullptr;
  GVariant *result = g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new ("(su)", BUS_NAME, 4u /* DO_NOT_QUEUE */),
      G_VARIANT_TYPE ("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (result == nullptr) {
    gchar *why = g_strdup (error->message);
    g_error_free (error);
    return why;
  }
  guint32 code = 0;
  g_variant_get (result, "(u)", &code);
  g_variant_unref (result);
  // Code 1 means primary owner. With DO_NOT_QUEUE, a name held by another connection gives 3
  // instead of a place in the queue, and the start fails with "RequestName answered 3".
  return code == 1 ? nullptr : g_strdup_printf ("RequestName answered %u", code);
}

gchar *
connect_and_serve (IndexerDouble *self)
{
  GError *error = nullptr;
  gchar *address = g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) {
    gchar *why = g_strdup (error->message);
    g_error_free (error);
    return why;
  }
  // A private connection rather than the shared one of g_bus_get_sync, so the test's own calls
  // come from a different peer and closing this one leaves theirs open.
  self->connection = g_dbus_connection_new_for_address_sync (
      address,
      static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                         | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free (address);
  if (self->connection == nullptr) {
    gchar *why = g_strdup (error->message);
    g_error_free (error);
    return why;
  }
  // With exit-on-close set, losing the bus would end the whole test process.
  g_dbus_connection_set_exit_on_close (self->connection, FALSE);
  // Added before the name is requested, so no call sent to the name can slip past the filter. The
  // filter's gate reference is released by gate_unref once GDBus is done with it.
  self->filter_id = g_dbus_connection_add_filter (self->connection, filter_calls,
                                                  gate_ref (self->gate), gate_unref);
  return own_name (self->connection);
}

void
signal_ready (IndexerDouble *self, gchar *failure)
{
  // Flag and text change under the lock the starter waits with, so the wake-up cannot be lost.
  g_mutex_lock (&self->ready_lock);
  self->failure = failure;
  self->ready = true;
  g_cond_signal (&self->ready_cond);
  g_mutex_unlock (&self->ready_lock);
}

gpointer
serve (gpointer data)
{
  auto *self = static_cast<IndexerDouble *> (data);
  // GDBus delivers a connection's callbacks to the context that was thread-default when they were
  // registered, so this has to precede connecting.
  g_main_context_push_thread_default (self->context);
  gchar *failure = connect_and_serve (self);
  bool serving = failure == nullptr;
  signal_ready (self, failure);
  // A failed start skips the loop but still goes through the clean-up below.
  if (serving)
    g_main_loop_run (self->loop);
  if (self->filter_id != 0)
    g_dbus_connection_remove_filter (self->connection, self->filter_id);
  // Answer what arrived before the gate closed, and run any deferred
  // clean-up of the filter.
  while (g_main_context_iteration (self->context, FALSE))
    ;
  if (self->connection != nullptr) {
    // Closing makes the bus release the name, so it is free again by the time indexer_double_stop
    // returns.
    g_dbus_connection_close_sync (self->connection, nullptr, nullptr);
    g_clear_object (&self->connection);
  }
  // Runs whatever closing and releasing the connection left queued on this context.
  while (g_main_context_iteration (self->context, FALSE))
    ;
  g_main_context_pop_thread_default (self->context);
  return nullptr;
}

gboolean
quit_loop (gpointer data)
{
  g_main_loop_quit (static_cast<GMainLoop *> (data));
  return G_SOURCE_REMOVE;
}

// Requires that the thread has been joined, since nothing here takes the lock.
void
double_free (IndexerDouble *self)
{
  for (auto &entry : self->scripts)
    script_clear (entry.second);
  for (auto &call : self->calls)
    g_variant_unref (call.args);
  g_main_loop_unref (self->loop);
  g_main_context_unref (self->context);
  gate_unref (self->gate);
  g_free (self->failure);
  g_mutex_clear (&self->lock);
  g_mutex_clear (&self->ready_lock);
  g_cond_clear (&self->ready_cond);
  delete self;
}

void
close_gate (IndexerDouble *self)
{
  g_mutex_lock (&self->gate->lock);
  self->gate->self = nullptr;
  g_mutex_unlock (&self->gate->lock);
}

void
stop_thread (IndexerDouble *self)
{
  // The order matters: once the gate is closed no new job can be queued, so the thread's final
  // drain is complete and no job outlives the double.
  close_gate (self);
  // Quitting through the context rather than directly also works when the thread has signalled
  // ready but not yet entered its loop: the request stays queued until the loop runs.
  g_main_context_invoke (self->context, quit_loop, self->loop);
  g_thread_join (self->thread);
}

// Takes over the body reference in script. Replacing drops the old body, while a call being
// answered keeps its own reference.
void
set_script (IndexerDouble *self, const char *method, Script script)
{
  g_mutex_lock (&self->lock);
  auto found = self->scripts.find (method);
  if (found != self->scripts.end ()) {
    script_clear (found->second);
    found->second = script;
  } else {
    self->scripts.emplace (method, script);
  }
  g_mutex_unlock (&self->lock);
}

// The @index-th call of @method (of all calls for NULL); NULL if none.
// Lock held.
const Call *
find_call (IndexerDouble *self, const char *method, guint index)
{
  for (const Call &call : self->calls) {
    if (method != nullptr && call.method != method)
      continue;
    // The index counts down over matching calls only: with calls A, B, A, method A and index 1,
    // the first A lowers it to 0, B is skipped and the third call is returned. The pointer is into
    // the vector, so it is valid only under the lock.
    if (index-- == 0)
      return &call;
  }
  return nullptr;
}

}  // namespace

IndexerDouble *
indexer_double_start (void)
{
  auto *self = new IndexerDouble;
  g_mutex_init (&self->lock);
  g_mutex_init (&self->ready_lock);
  g_cond_init (&self->ready_cond);
  self->context = g_main_context_new ();
  self->loop = g_main_loop_new (self->context, FALSE);
  self->gate = gate_new (self);
  self->thread = g_thread_new ("indexer-double", serve, self);

  g_mutex_lock (&self->ready_lock);
  // The loop covers spurious wake-ups and a thread that signalled before this wait began.
  while (!self->ready)
    g_cond_wait (&self->ready_cond, &self->ready_lock);
  g_mutex_unlock (&self->ready_lock);
  if (self->failure != nullptr) {
    // Copied because double_free releases the original before the message is printed.
    gchar *failure = g_strdup (self->failure);
    stop_thread (self);
    double_free (self);
    g_error ("Indexer double could not serve %s: %s", BUS_NAME, failure);
  }
  return self;
}

void
indexer_double_stop (IndexerDouble *self)
{
  if (self == nullptr)
    return;
  stop_thread (self);
  double_free (self);
}

void
indexer_double_reply (IndexerDouble *self, const char *method, GVariant *body)
{
  Script script;
  script.answer = Answer::BODY;
  script.body = body != nullptr ? g_variant_take_ref (body) : nullptr;
  set_script (self, method, script);
}

void
indexer_double_reply_error (IndexerDouble *self, const char *method, const char *message)
{
  Script script;
  script.answer = Answer::ERROR;
  script.error = message != nullptr ? message : "";
  set_script (self, method, script);
}

// Only the pointer user_data is kept, so what it points to must stay valid until no call can use
// it, including one still being answered when the script is replaced.
void
indexer_double_set_handler (IndexerDouble *self, const char *method, IndexerDoubleHandler handler,
                            gpointer user_data)
{
  Script script;
  script.answer = Answer::HANDLER;
  script.handler = handler;
  script.user_data = user_data;
  set_script (self, method, script);
}

guint
indexer_double_call_count (IndexerDouble *self, const char *method)
{
  g_mutex_lock (&self->lock);
  guint count = 0;
  for (const Call &call : self->calls)
    if (method == nullptr || call.method == method)
      count++;
  g_mutex_unlock (&self->lock);
  return count;
}

GVariant *
indexer_double_call_args (IndexerDouble *self, const char *method, guint index)
{
  g_mutex_lock (&self->lock);
  const Call *call = find_call (self, method, index);
  // The caller gets its own reference, which stays valid after a reset or stop.
  GVariant *args = call != nullptr ? g_variant_ref (call->args) : nullptr;
  g_mutex_unlock (&self->lock);
  return args;
}

gchar *
indexer_double_call_method (IndexerDouble *self, guint index)
{
  g_mutex_lock (&self->lock);
  const Call *call = find_call (self, nullptr, index);
  gchar *method = call != nullptr ? g_strdup (call->method.c_str ()) : nullptr;
  g_mutex_unlock (&self->lock);
  return method;
}

// Scripts and records go in one step under the lock. A call still queued at that moment is
// recorded afterwards and answered as not scripted unless a new script is in place by then.
void
indexer_double_reset (IndexerDouble *self)
{
  g_mutex_lock (&self->lock);
  for (auto &entry : self->scripts)
    script_clear (entry.second);
  self->scripts.clear ();
  for (auto &call : self->calls)
    g_variant_unref (call.args);
  self->calls.clear ();
  g_mutex_unlock (&self->lock);
}
