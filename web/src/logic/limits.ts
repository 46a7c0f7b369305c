// The server's limits that the page works within, in one place. The server has each as a
// constant of its own, and a server test (tests/web/page_limits_test.cpp) reads this file and
// fails when a value here differs: keep each a plain number or a product of numbers.

/** Tasks on one page of the gallery: each task_list the server sends holds at most this many. */
export const PAGE_SIZE = 60

/** The most reference images a task has; the server sends only this many to the service. */
export const MAX_REF_IMAGES = 14

/** The server takes messages up to 64 MiB; a larger add_task would only end the connection. */
export const MAX_MESSAGE_BYTES = 64 * 1024 * 1024

/** The server drops a task or saved prompt whose prompt is longer than this in UTF-8. */
export const MAX_PROMPT_BYTES = 65536
