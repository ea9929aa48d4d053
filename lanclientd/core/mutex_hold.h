#pragma once

#include <pthread.h>

// Holds a pthread mutex for its scope.
class MutexHold {
public:
	explicit MutexHold(pthread_mutex_t &lock) : lock_(lock) { pthread_mutex_lock(&lock_); }
	~MutexHold() { pthread_mutex_unlock(&lock_); }
	MutexHold(const MutexHold &) = delete;
	MutexHold &operator=(const MutexHold &) = delete;

private:
	pthread_mutex_t &lock_;
};
