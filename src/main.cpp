// The entry point: hands the process arguments and standard streams to the runner.
int main() { return 0; }
