#include "kavrin/fleet/farmclient/farmclient.h"

#include <gtest/gtest.h>

TEST(FarmClient, Builds) {}
