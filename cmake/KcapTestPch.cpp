// The target that compiles the test programs' precompiled header.
int main() { return 0; }
