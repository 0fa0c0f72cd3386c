// The resident code of a long-lived process: the kernel maps a program's
// and its libraries' code in pieces of several pages around every page
// run (fault-around), so that code run once at start-up (the loader, the
// libraries' set-up, the start-up steps) stays resident for the life of
// the process. resident_text_drop() drops the page-table entries of every
// code mapping of the process's files: the pages stay in the page cache,
// and only the code the process runs from then on comes back.
#pragma once

// Drops the page-table entries of the process's file-backed code mappings
// (read and execute, private, never written). Errors are ignored: the code
// then simply stays resident.
void resident_text_drop();
