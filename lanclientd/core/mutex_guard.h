#pragma once

#include <pthread.h>

// Holds a pthread mutex for its scope.
class MutexGuard {
public:
	explicit MutexGuard(pthread_mutex_t &lock) : lock_(lock) { pthread_mutex_lock(&lock_); }
	~MutexGuard() { pthread_mutex_unlock(&lock_); }
	MutexGuard(const MutexGuard &) = delete;
	MutexGuard &operator=(const MutexGuard &) = delete;

private:
	pthread_mutex_t &lock_;
};
