/* The checks of the C test programs: each failed check prints its line, and c_checks_report()
 * prints the closing count and gives the exit code. */
#ifndef VELMORA_TESTS_C_CHECKS_H
#define VELMORA_TESTS_C_CHECKS_H

#include <stdio.h>
#include <string.h>

#include "agent-ffi/src/velmora_agent.h"

static int c_checks_passed = 0;
static int c_checks_failed = 0;

static void c_check(int ok, const char* what, int line) {
    if (ok) {
        ++c_checks_passed;
    } else {
        ++c_checks_failed;
        fprintf(stderr, "line %d: %s\n", line, what);
    }
}
#define CHECK(cond) c_check((cond) ? 1 : 0, #cond, __LINE__)

static void c_check_text(const char* actual, const char* expected, int line) {
    if (actual != NULL && strcmp(actual, expected) == 0) {
        ++c_checks_passed;
    } else {
        ++c_checks_failed;
        fprintf(stderr, "line %d: \"%s\", expected \"%s\"\n", line, actual ? actual : "(null)", expected);
    }
}
/* A text equal to the expected one (NULL never is). */
#define CHECK_TEXT(actual, expected) c_check_text((actual), (expected), __LINE__)
/* The calling thread's last error equal to the expected text. */
#define CHECK_LAST_ERROR(expected) c_check_text(hc_agent_last_error(), (expected), __LINE__)

static int c_checks_report(void) {
    printf("%d passed, %d failed\n", c_checks_passed, c_checks_failed);
    return c_checks_failed == 0 ? 0 : 1;
}

#endif
