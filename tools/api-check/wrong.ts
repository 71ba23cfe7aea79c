// Must not compile: the record is the envelope's data, not the answer itself.
import createClient from 'openapi-fetch';
import type { paths } from './api';

const client = createClient<paths>({ baseUrl: process.env.OSS_API_URL });

export async function wrong(): Promise<string> {
  const res = await client.POST('/file/uploadFile', { body: { file: 'x' } });
  return res.data!.fileURL;
}
