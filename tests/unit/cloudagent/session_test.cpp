#include "cloud_ip_list.h"
#include "cloud_session.h"
#include "test_support.h"
#include "util/cloud_random.h"
#include "util/mmm.h"

#include <gtest/gtest.h>
#include <set>
#include <string>

namespace {

TEST(Session, RandomWaitStaysInItsRange)
{
    cloud_session_set_constants(1024000, 5, 5, 2000, 256000);
    std::set<int64_t> seen;
    for (int i = 0; i < 2000; ++i) {
        int64_t w = cloud_session_random_wait(256000);
        ASSERT_GE(w, 2000);
        ASSERT_LT(w, 256000);
        seen.insert(w);
    }
    EXPECT_GT(seen.size(), 1000u);
    // An upper bound at or below the minimum (a heartbeat period shorter than
    // it, say) leaves no room: the minimum, never a division by zero.
    EXPECT_EQ(cloud_session_random_wait(2000), 2000);
    EXPECT_EQ(cloud_session_random_wait(500), 2000);
    for (int i = 0; i < 1000; ++i)
        ASSERT_GE(cloud_random(), 0);
}

TEST(Session, AddressListGivesEachAddressOnce)
{
    PoolSnapshot before = pool_snapshot();
    IpList *list = cloud_ip_list_init();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(cloud_ip_list_parse(list, "127.0.0.1", 70000), -1);
    EXPECT_EQ(cloud_ip_list_parse(list, nullptr, 80), -1);
    ASSERT_EQ(cloud_ip_list_parse(list, "127.0.0.1", 443), 0);
    EXPECT_EQ(list->num, 1);
    char *ip = cloud_ip_list_get_next(list);
    ASSERT_NE(ip, nullptr);
    EXPECT_STREQ(ip, "127.0.0.1");
    mmmFree(ip);
    EXPECT_EQ(cloud_ip_list_get_next(list), nullptr);
    EXPECT_EQ(list->num, 0);
    // A new resolution replaces what was left.
    ASSERT_EQ(cloud_ip_list_parse(list, "127.0.0.2", 443), 0);
    ASSERT_EQ(cloud_ip_list_parse(list, "127.0.0.3", 443), 0);
    EXPECT_EQ(list->num, 1);
    EXPECT_STREQ(list->head->ip, "127.0.0.3");
    cloud_ip_list_destroy(list);
    EXPECT_EQ(pool_snapshot(), before);
}

} // namespace
