#include "account/personal.hpp"
#include "lib/app.hpp"

int main() { nelvo::lib::run(nelvo::account::personal_service_starter()); }
