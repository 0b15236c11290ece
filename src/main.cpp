#include "lib/app.hpp"

int main() { nelvo::lib::run(); }
