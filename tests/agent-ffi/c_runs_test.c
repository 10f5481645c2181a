/* Runs through the C interface from a plain C program (C11): the application's runs and runs on
 * handles, against the chat-completions server that run_in_private_network.sh starts on the
 * "llama.cpp" preset's port inside a network namespace of this test's own, with a private Xvfb
 * as the computer. Each check prints what failed; the last line counts them. */

#define _XOPEN_SOURCE 700

#include <dirent.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "agent-ffi/src/velmora_agent.h"
#include "tests/agent-ffi/c_checks.h"

/* A caller-owned string compared, then freed. */
static void check_owned(char* actual, const char* expected, int line) {
    /* The comparison has to come before the free, as it reads the string. A NULL counts as a
       failed check and may still be passed to hc_string_free. */
    c_check_text(actual, expected, line);
    hc_string_free(actual);
}
/* A macro, so that __LINE__ is the line of the check in the test and not a line of the helper. */
#define CHECK_OWNED(actual, expected) check_owned((actual), (expected), __LINE__)

/* A run code compared; on a mismatch the run's error says why. */
static void check_code(int32_t actual, int32_t expected, hc_run* run, int line) {
    /* Counts the check under a fixed text; the codes themselves are printed below, and only on a
       mismatch. */
    c_check(actual == expected, "run code", line);
    if (actual == expected) return;
    /* This string is the caller's and is freed at the end, while the one from hc_agent_last_error
       is borrowed and must not be freed. */
    char* error = run ? hc_run_error(run) : NULL;
    const char* last = hc_agent_last_error();
    /* The handle's own error comes first, since a run on a handle can fail without touching the
       process's last error. */
    fprintf(stderr, "line %d: code %d, expected %d (%s)\n", line, (int)actual, (int)expected,
            error  ? error
            : last ? last
                   : "no error");
    hc_string_free(error);
}
#define CHECK_CODE(call, expected) check_code((call), (expected), NULL, __LINE__)
/* The run's error is read inside check_code, after the call argument has been evaluated, so it
   describes that call's outcome. */
#define CHECK_RUN(run, call, expected) check_code((call), (expected), (run), __LINE__)

/* Takes NULL as "not found", so a result that may be NULL can be checked without a guard of its
   own. */
static int contains(const char* text, const char* part) {
    return text != NULL && strstr(text, part) != NULL;
}

/* ---- the events a run hands to its callback ---- */

#define MAX_EVENTS 64

/* The log that record() fills from the run's callback, passed as its ctx. The mutex guards the
   count and both arrays, and changed is signalled at each event so that another thread can wait
   for one. It must outlive the run and any thread waiting on it. */
struct events {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    pthread_t caller; /* the thread blocked in the run */
    /* Set once a callback arrives on a thread other than caller, and not cleared again. */
    int on_other_thread;
    int count;
    /* Copies owned by this struct; kinds[i] and texts[i] belong to the same event, and entries
       from count onward are NULL. */
    char* kinds[MAX_EVENTS];
    char* texts[MAX_EVENTS];
};

static void events_init(struct events* e) {
    /* Must come before the two init calls, whose work it would otherwise wipe out. */
    memset(e, 0, sizeof *e);
    pthread_mutex_init(&e->mutex, NULL);
    pthread_cond_init(&e->changed, NULL);
    /* Right when the initializing thread also makes the run. A run on another thread has to set
       this itself before it starts, as run_on_thread does. */
    e->caller = pthread_self();
}

/* Call only after the run has returned and helper threads are joined: it takes no lock and
   destroys the mutex they use. */
static void events_free(struct events* e) {
    for (int i = 0; i < e->count; ++i) {
        free(e->kinds[i]);
        free(e->texts[i]);
    }
    pthread_mutex_destroy(&e->mutex);
    pthread_cond_destroy(&e->changed);
}

static void record(const char* kind, const char* text, void* ctx) {
    struct events* e = ctx;
    pthread_mutex_lock(&e->mutex);
    if (!pthread_equal(pthread_self(), e->caller)) e->on_other_thread = 1;
    /* Events past the 64th are dropped without a failure, so a longer run would make last_kind and
       last_text show the 64th event. */
    if (e->count < MAX_EVENTS) {
        /* Copied so that the checks can read the texts after the callback has returned. */
        e->kinds[e->count] = strdup(kind);
        e->texts[e->count] = strdup(text);
        ++e->count;
    }
    pthread_cond_broadcast(&e->changed);
    pthread_mutex_unlock(&e->mutex);
}

/* Waits (at most 60 s) for an event of `kind`; its index, or -1. */
static int wait_for_event(struct events* e, const char* kind) {
    struct timespec deadline;
    /* The wait below takes an absolute time on the realtime clock, which is the default clock of a
       condition variable, so the deadline is set once and holds across wakeups. */
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 60;
    pthread_mutex_lock(&e->mutex);
    int found = -1;
    for (;;) {
        /* Scans from the start on each pass, so an event recorded before the wait began is found
           too, and a wakeup for another kind just leads to a new wait. */
        for (int i = 0; i < e->count && found < 0; ++i)
            if (strcmp(e->kinds[i], kind) == 0) found = i;
        /* A nonzero result, such as the timeout, ends the loop with found still at -1. */
        if (found >= 0 || pthread_cond_timedwait(&e->changed, &e->mutex, &deadline) != 0) break;
    }
    pthread_mutex_unlock(&e->mutex);
    return found;
}

/* Reads without the lock, so it is for use after the run has ended. With no events it gives
   "(none)", which fails a comparison instead of indexing at -1. */
static const char* last_kind(struct events* e) {
    return e->count ? e->kinds[e->count - 1] : "(none)";
}
static const char* last_text(struct events* e) {
    return e->count ? e->texts[e->count - 1] : "(none)";
}

/* The kind must match in full, the text only in part. Like last_kind it takes no lock. */
static int has_event(struct events* e, const char* kind, const char* part) {
    for (int i = 0; i < e->count; ++i)
        if (strcmp(e->kinds[i], kind) == 0 && contains(e->texts[i], part)) return 1;
    return 0;
}

/* ---- files ---- */

static char root[256];

/* Replaces a file that is already there, which the tests use to change a folder's settings between
   runs. A failure to open ends the whole program, since the checks that follow would judge the
   wrong setup. */
static void write_file(const char* folder, const char* name, const char* text) {
    char path[1024];
    snprintf(path, sizeof path, "%s/%s", folder, name);
    FILE* file = fopen(path, "w");
    if (file == NULL) {
        perror(path);
        exit(1);
    }
    fputs(text, file);
    fclose(file);
}

/* A fresh data folder "<root>/<name>" with provider.json naming the local "llama.cpp" server;
 * its task store is "<folder>/tasks". */
static void data_folder(const char* name, char* folder, size_t size, char* store, size_t store_size) {
    /* The store folder is only named here and not created; making it is left to the run. */
    snprintf(folder, size, "%s/%s", root, name);
    mkdir(folder, 0700);
    write_file(folder, "provider.json", "{\"provider\": \"llama.cpp\"}");
    snprintf(store, store_size, "%s/tasks", folder);
}

/* The text of the only task file in `store`, malloc'ed, or NULL. */
static char* only_task_file(const char* store) {
    DIR* dir = opendir(store);
    if (dir == NULL) return NULL;
    char* text = NULL;
    int files = 0;
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        const size_t length = strlen(entry->d_name);
        /* The length test stands before the suffix comparison because a name shorter than five
           characters would make the pointer start before the name. */
        if (entry->d_name[0] == '.' || length < 5 || strcmp(entry->d_name + length - 5, ".json") != 0)
            continue;
        ++files;
        char path[1024];
        snprintf(path, sizeof path, "%s/%s", store, entry->d_name);
        FILE* file = fopen(path, "r");
        if (file == NULL) continue;
        /* Drops the text of an earlier match, so a second file does not leak the first. */
        free(text);
        /* Zeroed, and read to at most 65535 of its 65536 bytes, so the text keeps a terminating
           zero; a longer file is cut off. */
        text = calloc(1, 1 << 16);
        if (text) fread(text, 1, (1 << 16) - 1, file);
        fclose(file);
    }
    closedir(dir);
    /* No file or several give NULL, which makes the contains() checks of the callers fail. */
    if (files != 1) {
        free(text);
        return NULL;
    }
    return text;
}

/* ---- the application's runs ---- */

static void run_arguments(void) {
    /* Everything is missing here, yet the prompt is named: arguments are judged in order, first
       prompt, then api_key, then store_dir. Each later call supplies one more to reach the next
       message. */
    CHECK_CODE(hc_agent_run_scoped(NULL, NULL, NULL, NULL, NULL, NULL, 0, NULL, NULL), 2);
    CHECK_LAST_ERROR("prompt is required");
    CHECK_CODE(hc_agent_run_scoped("p", NULL, NULL, NULL, NULL, NULL, 0, NULL, NULL), 2);
    CHECK_LAST_ERROR("api_key is required");
    /* The byte c3 opens a two-byte UTF-8 sequence that 28 cannot continue, and a text that is not
       UTF-8 counts as missing. */
    CHECK(hc_agent_run("\xc3\x28", "", NULL, NULL, NULL, NULL) == 2);
    CHECK_LAST_ERROR("prompt is required");
    /* a data folder read against the working folder is no data folder */
    CHECK_CODE(hc_agent_run_scoped("p", "", "", NULL, NULL, NULL, 0, NULL, NULL), 2);
    CHECK_LAST_ERROR("store_dir is required");
    CHECK_CODE(hc_agent_run("p", "", "tasks", NULL, NULL, NULL), 2);
    CHECK_LAST_ERROR("store_dir 'tasks' is not an absolute path");
}

static void scoped_run_end_to_end(void) {
    char folder[512], store[600];
    data_folder("scoped", folder, sizeof folder, store, sizeof store);
    /* The scope "acme" must be listed with automation on, or the run would be refused before it
       starts. */
    write_file(folder, "workspaces.json",
               "{\"workspaces\":[{\"slug\":\"acme\",\"name\":\"Acme\",\"automation\":true}]}");
    struct events e;
    events_init(&e);
    /* an empty prompt passes; a tool list that is not an array of strings counts as none */
    CHECK_CODE(hc_agent_run_scoped("", "", store, "Be brief.", "acme", "{\"a\": 1}", 0, record, &e), 0);
    /* Callbacks come on the thread that is blocked in the run, so a caller's callback need not
       expect a foreign thread. */
    CHECK(!e.on_other_thread);
    CHECK(e.count >= 2);
    /* Guards the index 0, as a failed check does not stop the program. */
    if (e.count >= 2) {
        CHECK_TEXT(e.kinds[0], "started");
        CHECK_TEXT(last_kind(&e), "done");
        CHECK_TEXT(last_text(&e), "All done.");
    }
    char* task = only_task_file(store);
    CHECK(contains(task, "\"status\": \"done\""));
    CHECK(contains(task, "\"scope\": \"acme\""));
    /* The call named no model, so the recorded one comes from the provider. */
    CHECK(contains(task, "\"model\": \"local-model\""));
    free(task);
    events_free(&e);
}

/* Each way a run can fail before it starts has its own code: 7 for the scope, 4 for the store, 6
   for the provider and 3 for the backend. Each step breaks one thing with the others in order, so
   the code can be put down to it. */
static void startup_failures(void) {
    char folder[512], store[600];
    data_folder("startup", folder, sizeof folder, store, sizeof store);

    /* a scope without a registry, and one the registry closes */
    CHECK_CODE(hc_agent_run_scoped("p", "", store, NULL, "acme", NULL, 0, NULL, NULL), 7);
    CHECK_LAST_ERROR("'acme' is not a known workspace");
    write_file(folder, "workspaces.json",
               "{\"workspaces\":[{\"slug\":\"acme\",\"name\":\"Acme\",\"automation\":false,"
               "\"reason\":\"Acme's books are kept by hand — ask first.\"}]}");
    CHECK_CODE(hc_agent_run_scoped("p", "", store, NULL, "acme", NULL, 0, NULL, NULL), 7);
    CHECK_LAST_ERROR("Acme's books are kept by hand — ask first.");
    /* an unscoped run never reads the registry */
    write_file(folder, "workspaces.json", "{ not json");
    /* The broken registry stays in place from here on, which does no harm because the remaining
       runs are unscoped. */
    CHECK_CODE(hc_agent_run_scoped("p", "", store, NULL, NULL, NULL, 0, NULL, NULL), 0);

    /* a store folder under a regular file */
    char blocked[700];
    write_file(folder, "plain", "x");
    snprintf(blocked, sizeof blocked, "%s/plain/tasks", folder);
    CHECK_CODE(hc_agent_run_scoped("p", "", blocked, NULL, NULL, NULL, 0, NULL, NULL), 4);
    /* Only the fixed start of the message is compared, its first 20 characters. */
    CHECK(strncmp(hc_agent_last_error(), "store: store error: ", 20) == 0);

    /* an unknown provider: the choice in the file is no choice */
    write_file(folder, "provider.json", "{\"provider\": \"nope\"}");
    CHECK_CODE(hc_agent_run_scoped("p", "", store, NULL, NULL, NULL, 0, NULL, NULL), 6);
    CHECK(strncmp(hc_agent_last_error(), "provider: provider.json names an unknown provider 'nope'", 56) == 0);
    /* Put back before the next step, which would otherwise end with the provider's code 6 instead
       of the backend's 3. */
    write_file(folder, "provider.json", "{\"provider\": \"llama.cpp\"}");

    /* no X display: the computer cannot be controlled */
    char* display = strdup(getenv("DISPLAY") ? getenv("DISPLAY") : "");
    /* The value was copied first because changing the environment may invalidate the pointer that
       getenv returned. */
    unsetenv("DISPLAY");
    CHECK_CODE(hc_agent_run_scoped("p", "", store, NULL, NULL, NULL, 0, NULL, NULL), 3);
    CHECK(strncmp(hc_agent_last_error(), "backend: backend error: ", 24) == 0);
    /* Restored before the run below, which needs the display to succeed. */
    setenv("DISPLAY", display, 1);
    free(display);

    /* a success leaves the last failure in place */
    CHECK_CODE(hc_agent_run_scoped("p", "", store, NULL, NULL, NULL, 0, NULL, NULL), 0);
    CHECK(strncmp(hc_agent_last_error(), "backend: ", 9) == 0);
}

/* Waits for "started" because a cancel with no run under way has no effect and would be lost. If
   the event does not come within the wait, nothing is cancelled. */
static void* cancel_when_started(void* arg) {
    struct events* e = arg;
    if (wait_for_event(e, "started") >= 0) hc_agent_cancel();
    return NULL;
}

static void cancel_during_a_slow_reply(void) {
    char folder[512], store[600];
    data_folder("cancel", folder, sizeof folder, store, sizeof store);
    struct events e;
    events_init(&e);
    pthread_t canceller;
    /* The thread has to exist before the next call, which blocks until the run is over. */
    CHECK(pthread_create(&canceller, NULL, cancel_when_started, &e) == 0);
    CHECK_CODE(hc_agent_run_scoped("[slow] take your time", "", store, NULL, NULL, NULL, 0, record, &e), 1);
    /* Joined before the events are read without a lock and freed, since the thread uses them. */
    pthread_join(canceller, NULL);
    CHECK_TEXT(last_kind(&e), "error");
    CHECK_TEXT(last_text(&e), "Stopped.");
    CHECK_LAST_ERROR("cancelled");
    /* A cancelled run still leaves its task file, with the status that tells it from a finished
       one. */
    char* task = only_task_file(store);
    CHECK(contains(task, "\"status\": \"cancelled\""));
    free(task);
    events_free(&e);
    hc_agent_cancel(); /* nothing is running: nothing happens */
}

/* ---- runs on handles ---- */

static const char* fresh_summary =
    "{\"model\":null,\"origin\":null,\"rc\":null,\"status\":\"new\",\"taskId\":null,\"text\":\"\","
    "\"usage\":{\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":0,\"input_tokens\":0,"
    "\"output_tokens\":0}}";

static void handle_arguments(void) {
    hc_run* run = hc_run_new();
    CHECK(run != NULL);
    /* Compared as a whole, so a new handle must show each field, with null or zero where nothing
       has happened yet. */
    CHECK_OWNED(hc_run_summary(run), fresh_summary);
    CHECK(hc_run_error(run) == NULL);
    CHECK(hc_run_summary(NULL) == NULL);
    CHECK(hc_run_error(NULL) == NULL);
    /* Cancelling and freeing a NULL handle are allowed and do nothing that needs checking. */
    hc_run_cancel(NULL);
    hc_run_free(NULL);

    /* Without a handle there is nowhere to keep the error, so this failure goes to the process's
       last error. */
    CHECK_RUN(NULL, hc_run_start(NULL, "{}", "", NULL, NULL), 2);
    CHECK_LAST_ERROR("hc_run_start: run is required");
    CHECK(hc_run_respond(NULL, "a", 1, NULL) == 2);
    CHECK_LAST_ERROR("hc_run_respond: run is required");
    CHECK(hc_run_respond(run, "", 1, NULL) == 2);
    CHECK_LAST_ERROR("hc_run_respond: approval_id is required");
    CHECK(hc_run_respond(run, NULL, 1, NULL) == 2);
    CHECK_LAST_ERROR("hc_run_respond: approval_id is required");
    /* No approval "a" is waiting either, so this message shows that the decision's range is
       checked before the id is looked up. */
    CHECK(hc_run_respond(run, "a", 3, "phone") == 2);
    CHECK_LAST_ERROR("hc_run_respond: decision must be 0, 1 or 2, not 3");
    CHECK(hc_run_respond(run, "a", -1, "phone") == 2);
    CHECK_LAST_ERROR("hc_run_respond: decision must be 0, 1 or 2, not -1");
    /* With valid arguments an unknown id gives 1, not 2. answer_the_card relies on that difference
       to know when trying again makes sense. */
    CHECK(hc_run_respond(run, "a", 0, NULL) == 1);
    CHECK_LAST_ERROR("hc_run_respond: no approval 'a' is waiting");

    /* an unreadable request finishes the handle, not the last error */
    CHECK_RUN(run, hc_run_start(run, "{\"prompt\": 1}", "", NULL, NULL), 2);
    CHECK_LAST_ERROR("hc_run_respond: no approval 'a' is waiting");
    char* error = hc_run_error(run);
    CHECK(error && strncmp(error, "request_json: invalid type: integer `1`", 39) == 0);
    hc_string_free(error);
    char* summary = hc_run_summary(run);
    /* The origin stays null because the request could not be read, but the handle is finished all
       the same, with code 2. */
    CHECK(contains(summary, "\"origin\":null,\"rc\":2,\"status\":\"failed\""));
    hc_string_free(summary);
    hc_run_free(run);

    /* A new handle for each attempt, as one that has been started cannot be started again. */
    run = hc_run_new();
    CHECK_RUN(run, hc_run_start(run, "{\"prompt\": \"p\", \"store_dir\": \"tasks\", \"origin\": {\"kind\": \"mcp\", "
                                     "\"id\": \"c\"}}",
                                "", NULL, NULL),
              2);
    CHECK_OWNED(hc_run_error(run), "store_dir 'tasks' is not an absolute path");
    hc_run_free(run);

    run = hc_run_new();
    CHECK_RUN(run, hc_run_start(run, NULL, "", NULL, NULL), 2);
    CHECK_OWNED(hc_run_error(run), "request_json is required (UTF-8 JSON)");
    hc_run_free(run);
}

/* Builds the request around extra, which goes in just before the closing brace and so must be
   empty or begin with a comma, as in ', "attended": true'. Nothing is escaped: prompt and store
   must not hold quotes or backslashes. */
static void request_json(char* out, size_t size, const char* store, const char* prompt, const char* extra) {
    snprintf(out, size,
             "{\"prompt\": \"%s\", \"store_dir\": \"%s\", \"origin\": {\"kind\": \"mcp\", \"id\": \"c\"}%s}",
             prompt, store, extra);
}

static void handle_runs(void) {
    char folder[512], store[600], request[2048];
    data_folder("handles", folder, sizeof folder, store, sizeof store);

    /* cancelled before it starts: 8 at once, no event */
    hc_run* run = hc_run_new();
    /* The handle remembers a cancel that comes before the start, unlike hc_agent_cancel, which
       affects only a run in progress. */
    hc_run_cancel(run);
    struct events e;
    events_init(&e);
    request_json(request, sizeof request, store, "p", "");
    CHECK_RUN(run, hc_run_start(run, request, "", record, &e), 8);
    CHECK(e.count == 0);
    CHECK_OWNED(hc_run_error(run), "cancelled before it started");
    char* summary = hc_run_summary(run);
    /* The origin is filled in, so the request was read even though the run did not begin. */
    CHECK(contains(summary, "\"origin\":{\"id\":\"c\",\"kind\":\"mcp\"},\"rc\":8,\"status\":\"cancelled\""));
    hc_string_free(summary);
    events_free(&e);
    hc_run_free(run);

    /* a model of spaces leaves the provider's; a second start leaves the first outcome */
    run = hc_run_new();
    request_json(request, sizeof request, store, "p", ", \"model\": \"   \", \"task_id\": \"t-1\"");
    CHECK_RUN(run, hc_run_start(run, request, "", NULL, NULL), 0);
    /* Kept until after the second start, to show that the refused start changes nothing in the
       summary. */
    char* first = hc_run_summary(run);
    CHECK(contains(first, "\"model\":\"local-model\""));
    CHECK(contains(first, "\"rc\":0,\"status\":\"done\",\"taskId\":\"t-1\",\"text\":\"All done.\""));
    CHECK(contains(first, "\"input_tokens\":10,\"output_tokens\":5"));
    /* Code 2 with the reason in the process's last error, because the handle's own outcome belongs
       to its first run. */
    CHECK_RUN(run, hc_run_start(run, request, "", NULL, NULL), 2);
    CHECK_LAST_ERROR("hc_run_start: this handle has already run; create a new one");
    CHECK_OWNED(hc_run_summary(run), first);
    hc_string_free(first);
    hc_run_free(run);

    /* a model with spaces around it is taken as it is */
    run = hc_run_new();
    request_json(request, sizeof request, store, "p", ", \"model\": \" my-model \"");
    CHECK_RUN(run, hc_run_start(run, request, "", NULL, NULL), 0);
    summary = hc_run_summary(run);
    CHECK(contains(summary, "\"model\":\" my-model \""));
    hc_string_free(summary);
    hc_run_free(run);
}

/* An attended run whose tool server's first use asks a person. */
struct answering {
    hc_run* run;
    struct events* events;
    int answered; /* hc_run_respond's code */
};

/* The card's "id" value. */
static void card_id(const char* card, char* id, size_t size) {
    /* Left empty when the card has no id or one that does not fit, so a caller can test the first
       character. */
    id[0] = '\0';
    const char* start = strstr(card, "\"id\":\"");
    if (start == NULL) return;
    /* Steps over the six characters of the searched text, to the first one of the value: "id":"a7"
       yields a7. */
    start += 6;
    const char* end = strchr(start, '"');
    /* An id as long as the buffer is refused too, since the terminating zero needs a byte: 128
       bytes hold at most 127 characters. */
    if (end == NULL || (size_t)(end - start) >= size) return;
    memcpy(id, start, (size_t)(end - start));
    id[end - start] = '\0';
}

static void* answer_the_card(void* arg) {
    struct answering* a = arg;
    /* No code of hc_run_respond that the tests expect, so a card that did not come is told apart
       from a refused answer. */
    a->answered = -100;
    const int index = wait_for_event(a->events, "needs_pin");
    if (index < 0) return NULL;
    char id[128];
    /* The run may still be recording events on its own thread, so the text is read under the lock
       and only the copied id is used afterwards. */
    pthread_mutex_lock(&a->events->mutex);
    card_id(a->events->texts[index], id, sizeof id);
    pthread_mutex_unlock(&a->events->mutex);
    /* the question is parked just after its card went out */
    for (int tries = 0; tries < 600; ++tries) {
        /* Decision 1 allows the use once. A result of 1 means that the question is not waiting yet
           and is tried again; any other result ends the loop. */
        a->answered = hc_run_respond(a->run, id, 1, "phone");
        if (a->answered != 1) break;
        /* Ten milliseconds between tries, so 600 tries give up after about six seconds. */
        nanosleep(&(struct timespec){0, 10000000}, NULL);
    }
    return NULL;
}

static void mcp_folder(const char* name, char* folder, size_t size, char* store, size_t store_size,
                       const char* mcp_server) {
    data_folder(name, folder, size, store, store_size);
    char mcp[1024];
    /* The server's id "srv" becomes the prefix of its tools' names, as in srv__echo. The script's
       path is inserted without escaping. */
    snprintf(mcp, sizeof mcp,
             "{\"servers\": [{\"id\": \"srv\", \"command\": \"python3\", \"args\": [\"%s\"]}]}", mcp_server);
    write_file(folder, "mcp.json", mcp);
}

/* allowed_tools_json: an array of strings is the list, anything else no list at all */
static void allowed_tool_lists(const char* mcp_server) {
    /* One element that is not a string voids the whole array, so ["srv__echo", 3] restricts
       nothing. The empty array is a real list that allows no tool, and is the one case here where
       the tool is refused. */
    static const struct {
        const char* json;
        const char* done;
    } cases[] = {
        {NULL, "Finished: hi\n"},
        {"{\"tools\": [\"srv__echo\"]}", "Finished: hi\n"},
        {"[\"srv__echo\", 3]", "Finished: hi\n"},
        {"not json", "Finished: hi\n"},
        {"[\"srv__echo\"]", "Finished: hi\n"},
        {"[]", "Finished: The tool 'srv__echo' is not available for this task."},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        /* A folder per case, so that no run finds state left by another. */
        char name[32], folder[512], store[600];
        snprintf(name, sizeof name, "tools-%zu", i);
        mcp_folder(name, folder, sizeof folder, store, sizeof store, mcp_server);
        struct events e;
        events_init(&e);
        /* The code is 0 in the refused case too: the refusal reaches the model as the tool's
           answer, and only the final text differs. */
        CHECK_CODE(
            hc_agent_run_scoped("[tool:srv__echo]", "", store, NULL, NULL, cases[i].json, 0, record, &e), 0);
        /* The check below has the same line number for each case, so this names the list that
           failed. */
        if (!contains(last_text(&e), cases[i].done))
            fprintf(stderr, "allowed tools %s: done \"%s\"\n", cases[i].json ? cases[i].json : "NULL",
                    last_text(&e));
        CHECK(contains(last_text(&e), cases[i].done));
        events_free(&e);
    }
}

static void attended_approval(const char* mcp_server) {
    char folder[512], store[600], request[2048];
    mcp_folder("attended", folder, sizeof folder, store, sizeof store, mcp_server);
    struct events e;
    events_init(&e);
    struct answering a = {hc_run_new(), &e, 0};
    pthread_t answerer;
    /* Started before the run, because hc_run_start does not return until the question has been
       answered or has timed out. */
    CHECK(pthread_create(&answerer, NULL, answer_the_card, &a) == 0);
    request_json(request, sizeof request, store, "[tool:srv__echo]", ", \"attended\": true");
    CHECK_RUN(a.run, hc_run_start(a.run, request, "", record, &e), 0);
    /* Needed before answered is read and before the handle and the events, both used by that
       thread, are freed. */
    pthread_join(answerer, NULL);
    CHECK(a.answered == 0);
    /* The name "phone" given to hc_run_respond shows up in the event, along with the tool it was
       asked about. */
    CHECK(has_event(&e, "action", "Allowed once by phone — ") && has_event(&e, "action", "srv__echo"));
    CHECK_TEXT(last_text(&e), "Finished: hi\n");
    hc_run_free(a.run);
    events_free(&e);
}

static void answer_after_the_timeout(const char* mcp_server) {
    char folder[512], store[600], request[2048];
    mcp_folder("timeout", folder, sizeof folder, store, sizeof store, mcp_server);
    /* One second instead of the default wait, read from the folder beside the store. */
    write_file(folder, "policy.json", "{\"approval_timeout_s\": 1}");
    struct events e;
    events_init(&e);
    hc_run* run = hc_run_new();
    request_json(request, sizeof request, store, "[tool:srv__echo]", ", \"attended\": true");
    /* With no answering thread the question runs out, yet the run itself goes on to its end and
       returns 0. */
    CHECK_RUN(run, hc_run_start(run, request, "", record, &e), 0);
    CHECK(has_event(&e, "action", "nobody answered within 1 s"));
    char id[128] = "";
    /* No lock is needed, as the run has returned. If there were several cards, the last one's id
       would be kept. */
    for (int i = 0; i < e.count; ++i)
        if (strcmp(e.kinds[i], "needs_pin") == 0) card_id(e.texts[i], id, sizeof id);
    CHECK(id[0] != '\0');
    /* The id is a genuine one, but its question is no longer waiting, so a late answer gets the
       same 1 as an unknown id. */
    CHECK(hc_run_respond(run, id, 1, "phone") == 1);
    hc_run_free(run);
    events_free(&e);
}

/* hc_run_free while the run goes on in another thread. */
struct started_run {
    hc_run* run;
    const char* request;
    struct events* events;
    int code;
};

static void* run_on_thread(void* arg) {
    struct started_run* s = arg;
    /* events_init noted the main thread, but the run blocks this one; without the change
       on_other_thread would be set at the first event. */
    s->events->caller = pthread_self();
    s->code = hc_run_start(s->run, s->request, "", record, s->events);
    return NULL;
}

/* Freeing a handle in mid-run acts as a cancel: the blocked call still returns, with code 8 and
   "Stopped." as its last event. The handle's pointer must not be used by the test after that. */
static void free_during_a_run(void) {
    char folder[512], store[600], request[2048];
    data_folder("free", folder, sizeof folder, store, sizeof store);
    request_json(request, sizeof request, store, "[slow]", "");
    struct events e;
    events_init(&e);
    /* The code starts at -1, so a run that did not return a value cannot pass for 8. */
    struct started_run s = {hc_run_new(), request, &e, -1};
    pthread_t thread;
    CHECK(pthread_create(&thread, NULL, run_on_thread, &s) == 0);
    /* Index 0 also checks that "started" is the first event. Waiting for it makes sure that the
       free meets a run in progress. */
    CHECK(wait_for_event(&e, "started") == 0);
    hc_run_free(s.run);
    /* The callback may still be using the events after hc_run_free returns, so they are read and
       freed only after the join. */
    pthread_join(thread, NULL);
    CHECK(s.code == 8);
    CHECK(!e.on_other_thread);
    CHECK_TEXT(last_text(&e), "Stopped.");
    events_free(&e);
}

int main(int argc, char** argv) {
    /* The path of the tool server's script is required, as three of the tests write it into their
       mcp.json. */
    if (argc < 2) {
        fprintf(stderr, "usage: %s SCRIPTED_MCP_SERVER\n", argv[0]);
        return 2;
    }
    /* mkdtemp replaces the six X in place, so root is the real folder from then on and data_folder
       can build on it. */
    snprintf(root, sizeof root, "/tmp/velmora-c-runs-XXXXXX");
    if (mkdtemp(root) == NULL) {
        perror("mkdtemp");
        return 1;
    }

    /* The tests run one after another because hc_agent_cancel and the last error belong to the
       whole process. */
    run_arguments();
    scoped_run_end_to_end();
    startup_failures();
    cancel_during_a_slow_reply();
    handle_arguments();
    handle_runs();
    allowed_tool_lists(argv[1]);
    attended_approval(argv[1]);
    answer_after_the_timeout(argv[1]);
    free_during_a_run();

    char command[300];
    snprintf(command, sizeof command, "rm -rf '%s'", root);
    /* A folder that cannot be removed is reported but does not count as a failed check. */
    if (system(command) != 0) fprintf(stderr, "could not remove %s\n", root);
    return c_checks_report();
}
