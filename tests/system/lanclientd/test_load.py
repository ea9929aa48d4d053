"""A short load run: parallel callers of "get" at random moments while part of
the LAN goes silent and comes back. Every reply must be right, no call may fail."""
import crowd as crowd_lan


def test_get_under_churn_answers_every_call_correctly(rig_factory):
    rig = rig_factory()
    crowd = crowd_lan.Crowd(rig, 40)
    crowd.write_leases()
    rig.start_ubusd()
    rig.start_daemon(interval_ms=1000)
    crowd_lan.wait_all_listed(rig, crowd.expected(set()))
    result = crowd_lan.run_load(rig, crowd, churn=list(range(0, 40, 5)), callers=4, seconds=15, period_s=4)
    assert result["failed"] == []
    assert result["wrong"] == []
    assert len(result["latencies_ms"]) > 100
    assert rig.daemon_alive()
