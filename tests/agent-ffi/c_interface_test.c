/* The C interface as a C program sees it: compiled as C11, linked to libvelmora_agent.so, run by
 * CTest. Each check prints what failed; the last line counts them. */

#define _XOPEN_SOURCE 700

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent-ffi/src/velmora_agent.h"
#include "tests/agent-ffi/c_checks.h"

/* The last error as text ("(null)" when there is none), in a buffer of the test's. */
static const char* last_error_text(void) {
    static char copy[4096];
    const char* text = hc_agent_last_error();
    snprintf(copy, sizeof copy, "%s", text ? text : "(null)");
    return copy;
}

static void nothing_failed_yet(void) {
    CHECK(hc_agent_last_error() == NULL);
    CHECK(hc_agent_last_error_copy() == NULL);
}

static void schedule_times(void) {
    CHECK(hc_schedule_next_run(NULL, 1000, 0) == -1);
    CHECK_LAST_ERROR("schedule: cadence is required");
    CHECK(hc_schedule_next_run("{\"kind\":\"once\",\"at_unix\":5}", 1000000, 3600) == 5);
    CHECK(hc_schedule_next_run("{\"kind\":\"every_hours\",\"hours\":2}", 1000, 0) == 1000 + 7200);
    /* 07:30 UTC on the day after 1970-01-01 12:00 */
    CHECK(hc_schedule_next_run("{\"kind\":\"daily\",\"hour\":7,\"minute\":30}", 12 * 3600, 0) ==
          86400 + 7 * 3600 + 30 * 60);
    CHECK(hc_schedule_next_run("{\"kind\":\"yearly\"}", 0, 0) == -1);
    CHECK(strncmp(last_error_text(), "schedule: unreadable cadence: unknown variant `yearly`", 54) == 0);
    CHECK(hc_schedule_next_run("\xff", 0, 0) == -1);
    CHECK_LAST_ERROR("schedule: cadence is required");
}

static void briefing_arguments(void) {
    CHECK(hc_briefing_prompt(NULL, "morning", "d", "m") == NULL);
    CHECK_LAST_ERROR("briefing: store_dir, slot, date and month are required");
    CHECK(hc_briefing_prompt("/nowhere/tasks", "morning", "d", "\xc3") == NULL);
    CHECK_LAST_ERROR("briefing: store_dir, slot, date and month are required");
    CHECK(hc_briefing_prompt("/nowhere/tasks", "Morning", "d", "m") == NULL);
    CHECK_LAST_ERROR("briefing: unknown slot 'Morning'");
    CHECK(hc_briefing_prompt("/nowhere/tasks", "evening ", "d", "m") == NULL);
    CHECK_LAST_ERROR("briefing: unknown slot 'evening '");
    CHECK(hc_briefing_prompt("/nowhere/tasks", "evening", "d", "m") == NULL);
    CHECK_LAST_ERROR("briefing: no vault is configured on this machine");
}

static void policy_calls(const char* folder) {
    char store[1024];
    snprintf(store, sizeof store, "%s/tasks", folder);

    CHECK(hc_policy_get(NULL) == NULL);
    CHECK_LAST_ERROR("hc_policy_get: store_dir is required");
    CHECK(hc_policy_update(store, NULL) == 2);
    CHECK_LAST_ERROR("hc_policy_update: store_dir and json are required");
    CHECK(hc_policy_update(NULL, "{\"op\":\"pause\"}") == 2);
    CHECK(hc_policy_update(store, "{\"op\":\"fly\"}") == 2);
    CHECK(strncmp(last_error_text(), "hc_policy_update: update: ", 26) == 0);

    CHECK(hc_policy_update(store, "{\"op\":\"pause\"}") == 0);
    char* snapshot = hc_policy_get(store);
    CHECK(snapshot != NULL);
    if (snapshot) {
        CHECK(strstr(snapshot, "\"paused\":true") != NULL);
        CHECK(strstr(snapshot, "\"spentTodayUsd\":0") != NULL);
        CHECK(strchr(snapshot, '\n') == NULL);
        hc_string_free(snapshot);
    }
    CHECK(hc_policy_update(store, "{\"op\":\"resume\"}") == 0);

    /* the policy folder is a regular file: nothing can be read or written there */
    char file[1100];
    snprintf(file, sizeof file, "%s/plain", folder);
    FILE* plain = fopen(file, "w");
    CHECK(plain != NULL);
    if (plain) fclose(plain);
    char beside_file[1200];
    snprintf(beside_file, sizeof beside_file, "%s/tasks", file);
    CHECK(hc_policy_update(beside_file, "{\"op\":\"pause\"}") == 4);
    CHECK(strncmp(last_error_text(), "hc_policy_update: ", 18) == 0);
    char* unreadable = hc_policy_get(beside_file);
    CHECK(unreadable == NULL);
    hc_string_free(unreadable);
    CHECK(strncmp(last_error_text(), "hc_policy_get: ", 15) == 0);
}

/* A FIFO in place of either policy file is unreadable at once (nothing waits for a writer), with
 * the file's path and why in the last error; nothing is written over it. */
static void policy_files_that_are_fifos(const char* folder) {
    /* each file with a change that reads it */
    static const char* const names[] = {"policy.json", "approvals.json"};
    static const char* const changes[] = {"{\"op\":\"resume\"}", "{\"op\":\"revoke\",\"id\":\"g1\"}"};
    char store[1024];
    snprintf(store, sizeof store, "%s/tasks", folder);
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        char fifo[1100], expected[1200];
        snprintf(fifo, sizeof fifo, "%s/%s", folder, names[i]);
        snprintf(expected, sizeof expected, "%s: not a regular file", fifo);
        unlink(fifo);
        CHECK(mkfifo(fifo, 0600) == 0);
        CHECK(hc_policy_get(store) == NULL);
        CHECK(strncmp(last_error_text(), "hc_policy_get: ", 15) == 0);
        CHECK(strstr(last_error_text(), expected) != NULL);
        CHECK(hc_policy_update(store, changes[i]) == 4);
        CHECK(strstr(last_error_text(), expected) != NULL);
        struct stat info;
        CHECK(stat(fifo, &info) == 0 && S_ISFIFO(info.st_mode));
        unlink(fifo);
    }
}

/* The provider choice's soundness as a run would judge it: nothing to say without a file, the
 * sentence a run would end with for one that cannot be used. */
static void provider_problem(const char* folder) {
    char store[1024], file[1100];
    snprintf(store, sizeof store, "%s/tasks", folder);
    snprintf(file, sizeof file, "%s/provider.json", folder);
    CHECK(hc_provider_problem(NULL) == NULL);
    CHECK(hc_provider_problem(store) == NULL);
    CHECK(mkfifo(file, 0600) == 0);
    char* problem = hc_provider_problem(store);
    CHECK(problem != NULL && strcmp(problem, "provider.json is not a regular file; choose a model again on your "
                                             "phone") == 0);
    hc_string_free(problem);
    unlink(file);
    FILE* written = fopen(file, "w");
    CHECK(written != NULL);
    if (written) {
        fputs("{\"provider\": \"ollama\"}", written);
        fclose(written);
    }
    CHECK(hc_provider_problem(store) == NULL);
    unlink(file);
}

/* Every call that takes a data folder refuses an empty or relative one with a reason, and leaves
 * nothing in the working folder it would have been read against. */
static void folders_that_are_not_absolute(const char* folder) {
    char here[1024], work[1100];
    CHECK(getcwd(here, sizeof here) != NULL);
    snprintf(work, sizeof work, "%s/working-folder", folder);
    CHECK(mkdir(work, 0700) == 0);
    CHECK(chdir(work) == 0);
    static const struct {
        const char* store;
        const char* why;
    } cases[] = {
        {"", "store_dir is required"},
        {"tasks", "store_dir 'tasks' is not an absolute path"},
        {"./tasks", "store_dir './tasks' is not an absolute path"},
        {"../tasks", "store_dir '../tasks' is not an absolute path"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        char expected[300];
        CHECK(hc_policy_update(cases[i].store, "{\"op\":\"pause\"}") == 2);
        snprintf(expected, sizeof expected, "hc_policy_update: %s", cases[i].why);
        CHECK_LAST_ERROR(expected);
        CHECK(hc_policy_get(cases[i].store) == NULL);
        snprintf(expected, sizeof expected, "hc_policy_get: %s", cases[i].why);
        CHECK_LAST_ERROR(expected);
        CHECK(hc_briefing_prompt(cases[i].store, "morning", "d", "m") == NULL);
        snprintf(expected, sizeof expected, "briefing: %s", cases[i].why);
        CHECK_LAST_ERROR(expected);
        char* problem = hc_provider_problem(cases[i].store);
        CHECK(problem != NULL && strcmp(problem, cases[i].why) == 0);
        hc_string_free(problem);
    }
    CHECK(chdir(here) == 0);
    /* nothing was made there, nor beside it */
    CHECK(rmdir(work) == 0);
    char beside[1100];
    snprintf(beside, sizeof beside, "%s/policy.json", folder);
    CHECK(access(beside, F_OK) != 0);
}

/* The last error belongs to the process, the borrowed copy to each thread. */
struct borrow_state {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    int step;
    const char* first; /* what the other thread borrowed first */
    char first_after[256];
    char second[256];
};

static void wait_step(struct borrow_state* state, int step) {
    pthread_mutex_lock(&state->mutex);
    while (state->step < step) pthread_cond_wait(&state->changed, &state->mutex);
    pthread_mutex_unlock(&state->mutex);
}
static void set_step(struct borrow_state* state, int step) {
    pthread_mutex_lock(&state->mutex);
    state->step = step;
    pthread_cond_broadcast(&state->changed);
    pthread_mutex_unlock(&state->mutex);
}

static void* borrower(void* arg) {
    struct borrow_state* state = arg;
    state->first = hc_agent_last_error();
    set_step(state, 1);
    wait_step(state, 2);
    /* the slot changed meanwhile; this thread's copy did not */
    snprintf(state->first_after, sizeof state->first_after, "%s", state->first ? state->first : "(null)");
    const char* again = hc_agent_last_error();
    snprintf(state->second, sizeof state->second, "%s", again ? again : "(null)");
    return NULL;
}

static void last_error_per_thread(void) {
    CHECK(hc_schedule_next_run(NULL, 0, 0) == -1);
    struct borrow_state state = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, NULL, "", ""};
    pthread_t thread;
    CHECK(pthread_create(&thread, NULL, borrower, &state) == 0);
    wait_step(&state, 1);
    CHECK(hc_briefing_prompt(NULL, NULL, NULL, NULL) == NULL);
    const char* mine = hc_agent_last_error();
    set_step(&state, 2);
    pthread_join(thread, NULL);
    CHECK(strcmp(state.first_after, "schedule: cadence is required") == 0);
    CHECK(strcmp(state.second, "briefing: store_dir, slot, date and month are required") == 0);
    CHECK(mine && strcmp(mine, "briefing: store_dir, slot, date and month are required") == 0);

    /* a success leaves the failure in place */
    CHECK(hc_schedule_next_run("{\"kind\":\"once\",\"at_unix\":1}", 0, 0) == 1);
    CHECK_LAST_ERROR("briefing: store_dir, slot, date and month are required");

    /* the copy is the caller's, released under AddressSanitizer's eye */
    char* copy = hc_agent_last_error_copy();
    CHECK(copy && strcmp(copy, "briefing: store_dir, slot, date and month are required") == 0);
    hc_string_free(copy);
    hc_string_free(NULL);
}

int main(void) {
    nothing_failed_yet();

    char folder[] = "/tmp/velmora-c-interface-XXXXXX";
    if (mkdtemp(folder) == NULL) {
        perror("mkdtemp");
        return 1;
    }

    schedule_times();
    briefing_arguments();
    policy_calls(folder);
    policy_files_that_are_fifos(folder);
    provider_problem(folder);
    folders_that_are_not_absolute(folder);
    last_error_per_thread();

    char command[200];
    snprintf(command, sizeof command, "rm -rf '%s'", folder);
    if (system(command) != 0) fprintf(stderr, "could not remove %s\n", folder);

    return c_checks_report();
}
