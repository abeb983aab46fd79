// A library that exists only for the version resource linked into it.
extern "C" int KcFixture() { return 0; }
