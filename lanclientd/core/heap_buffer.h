// A zero-filled heap block that can grow without throwing and frees itself:
// the per-cycle buffers (lease records, forwarding records, neighbour dump).
#pragma once

#include <cstdlib>
#include <cstring>

template <typename T>
class HeapArray {
public:
	HeapArray() = default;
	~HeapArray() { free(data_); }
	HeapArray(const HeapArray &) = delete;
	HeapArray &operator=(const HeapArray &) = delete;

	// Allocates count zeroed elements, dropping what was held; false when out of memory.
	bool allocate(size_t count)
	{
		free(data_);
		data_ = static_cast<T *>(calloc(count ? count : 1, sizeof(T)));
		capacity_ = data_ ? count : 0;
		return data_ != nullptr;
	}
	// Grows to count elements keeping the content; the new part is zeroed.
	bool resize(size_t count)
	{
		if (count <= capacity_)
			return data_ != nullptr || count == 0;
		void *p = realloc(data_, count * sizeof(T));
		if (!p)
			return false;
		data_ = static_cast<T *>(p);
		memset(data_ + capacity_, 0, (count - capacity_) * sizeof(T));
		capacity_ = count;
		return true;
	}
	// Exchanges the blocks of two arrays.
	void swap(HeapArray &other)
	{
		T *d = data_;
		size_t c = capacity_;
		data_ = other.data_;
		capacity_ = other.capacity_;
		other.data_ = d;
		other.capacity_ = c;
	}
	T *data() { return data_; }
	const T *data() const { return data_; }
	size_t capacity() const { return capacity_; }
	T &operator[](size_t i) { return data_[i]; }
	const T &operator[](size_t i) const { return data_[i]; }

private:
	T *data_ = nullptr;
	size_t capacity_ = 0;
};
