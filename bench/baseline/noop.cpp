// The baseline of the hook benchmark: a C++ program that does nothing.
int main() { return 0; }
