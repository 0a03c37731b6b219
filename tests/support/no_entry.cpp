// Loads like any library but offers the host nothing to call.
extern "C" int e2e_not_a_driver() { return 0; }
